#include "tools/optiland/AtomicOutput.h"

#include <cerrno>
#include <exception>
#include <sys/stat.h>

std::string write_output_atomically(const std::string& path, const std::string& texture, std::uint32_t colour,
                                    OutputFormat format) {
    const std::string named = "output '" + path + "'";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return named + " is a directory";

    // write_output leaves the reason of a failed open, write or rename in
    // errno; any exception it lets through is a failure too. For the tool
    // the rms kind's report is the result: a line that does not reach
    // standard output fails the run, and the file is then not put in place.
    errno = 0;
    bool ok = false;
    bool reported = true;
    std::string cause;
    try {
        ok = write_output(path.c_str(), texture.c_str(), colour, format, &reported, &cause);
    } catch (const std::exception& e) {
        ok = false;
        cause = failure_cause(e);
    }
    const int error_number = errno;
    if (!ok && !cause.empty()) return "cannot write " + named + ": " + cause;
    if (!reported)
        return with_system_reason("cannot write the report of " + named + " to standard output", error_number);
    if (!ok) return with_system_reason("cannot write " + named, error_number);
    return {};
}
