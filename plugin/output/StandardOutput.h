// Standard output as the RMS report meets it: the line's bytes as they
// are. The module runs inside a host whose standard streams it does not
// own, so it changes none of their state (no mode, no descriptor).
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
