// Standard output as the RMS report meets it: the line's bytes as they are,
// and whether the process's standard output is the file being written. The
// module runs inside a host whose standard streams it does not own, so it
// changes none of their state (no mode, no descriptor).
#pragma once

#include <string_view>

// Writes `bytes` to standard output unchanged and flushes them. True when
// all of them got there.
//
// POSIX: through std::cout. Windows: with WriteFile on the process's
// standard output handle, after flushing the C runtime's stdout so that the
// line keeps its place after what was written there before. Through the C
// runtime the bytes would depend on its descriptor's mode: in text mode, a
// Windows program's default, the "\n" of each CR LF becomes CR LF again.
// That runtime is msvcrt.dll, shared with a host that uses it too (and then
// in whatever mode the host left it); the handle is below every runtime.
bool write_standard_output(std::string_view bytes);

// True when descriptor 1 is open on the file at `path` (the same file, not
// the same name): a report to standard output would land in that file. It
// happens to a host started with descriptor 1 closed, since the first file
// it opens is given that number, and to one whose standard output was sent
// to the file it exports to. Always false on Windows: the report goes to
// the standard output handle, which no file opened later is handed the way
// a descriptor number is, and a redirected one need not say which file it
// is (under Wine it never does).
bool standard_output_is(const char* path);
