// The choice among the six output kinds and the one call that writes the
// job's mesh in the kind its file name selects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class OutputFormat { TIN = 1, EPS = 2, DEM = 3, OBJ = 4, RMS = 5, VRML = 6 };

// Whether two names are the same but for the case of ASCII letters (file
// extensions, kind names).
bool same_ignoring_case(std::string_view a, std::string_view b);

// The kind for an output file name: a recognised extension of the file's own
// name decides first (.tin .eps .dem .obj .rms .wrl, any case); otherwise the
// first of "tin", "eps", "dem", "obj", "rms" found in the file's own name
// (not its folders); otherwise VRML.
OutputFormat output_format_for(const char* output_name);

// Writes the job's mesh to `output_name` in the kind its name selects (or in
// `format` for the second form). `colour` is 0x00BBGGRR. The file is written
// beside its target and put in its place only when complete (ReplacingFile).
// True only when the whole file was written: false when it could not be
// created, a write failed, the writer failed or it could not be put in
// place; the target then stays as it was, and no file is left beside it.
// On failure errno (POSIX) holds the system's reason, or 0.
//
// The rms kind leaves its file empty and writes its report line to standard
// output, never into the file (on POSIX not even when descriptor 1 is that
// file or the one being written; StandardOutput.h).
// A lost report does not make the result false, since a host may well have
// no standard output; `report_written`, when given, tells whether the line
// got there (true for the other kinds), and then a lost report is a failure
// that leaves the target as it was. `writer_failure`, when given, is set
// to the cause when the writer failed by an exception ("not enough memory",
// or the exception's message, e.g. a height that could not be read) and
// left as it is otherwise. `file_error`, when given, is set to the
// system's error number of the file's failure (errno on POSIX, GetLastError
// on Windows; ReplacingFile::error), 0 when the file itself did not fail.
bool write_output(const char* output_name, const char* texture_name, std::uint32_t colour);
bool write_output(const char* output_name, const char* texture_name, std::uint32_t colour, OutputFormat format,
                  bool* report_written = nullptr, std::string* writer_failure = nullptr, int* file_error = nullptr);

// The same for the mesh of `from`: any job record, the module's job or one
// that a program holds of its own (the writers read nothing else).
struct JobState;
bool write_output(const JobState& from, const char* output_name, const char* texture_name, std::uint32_t colour,
                  OutputFormat format, bool* report_written = nullptr, std::string* writer_failure = nullptr,
                  int* file_error = nullptr);
