#include "plugin/output/Output.h"

#include <cctype>
#include <cerrno>
#include <exception>
#include <new>
#include <string_view>

#include "plugin/Job.h"
#include "plugin/output/DemWriter.h"
#include "plugin/output/EpsWriter.h"
#include "plugin/output/ObjWriter.h"
#include "files/ReplacingFile.h"
#include "files/StandardOutput.h"
#include "plugin/output/TinWriter.h"
#include "plugin/output/VrmlWriter.h"

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

namespace {

struct Kind {
    std::string_view text; // extension, and the substring of the fallback
    OutputFormat format;
};

// In the order of the fallback's tests.
constexpr Kind kKinds[] = {
    {"tin", OutputFormat::TIN}, {"eps", OutputFormat::EPS}, {"dem", OutputFormat::DEM},
    {"obj", OutputFormat::OBJ}, {"rms", OutputFormat::RMS},
};

} // namespace

OutputFormat output_format_for(const char* output_name) {
    const std::string_view path = output_name != nullptr ? output_name : "";
    // The file's own name: folders such as "C:\Destination\" must not choose
    // the kind. Both separators, since the names come from Windows dialogs.
    const std::size_t separator = path.find_last_of("/\\");
    const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);

    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        for (const Kind& kind : kKinds) {
            if (same_ignoring_case(extension, kind.text)) return kind.format;
        }
        if (same_ignoring_case(extension, "wrl")) return OutputFormat::VRML;
    }
    for (const Kind& kind : kKinds) {
        if (name.find(kind.text) != std::string_view::npos) return kind.format;
    }
    return OutputFormat::VRML;
}

bool write_output(const char* output_name, const char* texture_name, std::uint32_t colour) {
    return write_output(output_name, texture_name, colour, output_format_for(output_name));
}

bool write_output(const char* output_name, const char* texture_name, std::uint32_t colour, OutputFormat format,
                  bool* report_written, std::string* writer_failure, int* file_error) {
    return write_output(job, output_name, texture_name, colour, format, report_written, writer_failure, file_error);
}

bool write_output(const JobState& from, const char* output_name, const char* texture_name, std::uint32_t colour,
                  OutputFormat format, bool* report_written, std::string* writer_failure, int* file_error) {
    if (report_written != nullptr) *report_written = format != OutputFormat::RMS;
    if (file_error != nullptr) *file_error = 0;
    if (from.height_map == nullptr || from.triangulation == nullptr) return false;
    if (output_name == nullptr) return false;

    // Binary: the writers end their lines with CR LF themselves. Every kind
    // creates or replaces its file, RMS included. The file is written beside
    // the target and takes its place only when complete.
    ReplacingFile file(output_name);
    if (!file.is_open()) {
        if (file_error != nullptr) *file_error = file.error();
        return false;
    }

    bool written = false;
    try {
        switch (format) {
        case OutputFormat::TIN: written = write_tin(from, file); break;
        case OutputFormat::EPS: written = write_eps(from, file); break;
        case OutputFormat::DEM: written = write_dem(from, file); break;
        case OutputFormat::OBJ: written = write_obj(from, file); break;
        case OutputFormat::VRML: written = write_vrml(from, file, texture_name, colour); break;
        case OutputFormat::RMS: {
            errno = 0;
            // The report goes to standard output, which may well lead
            // nowhere in the host; the file, left empty, is what counts.
            // A host that started with descriptor 1 closed has just given it
            // to `file` (or that descriptor is the target itself): the line
            // would land in the file, so it is lost instead.
            const bool reported = !standard_output_is(output_name) && !file.holds_standard_output() && write_rms(from);
            if (report_written != nullptr) *report_written = reported;
            // A caller that asks for the report counts a lost one as a
            // failed output: the file does not take the target's place.
            written = reported || report_written == nullptr;
            break;
        }
        }
    } catch (const std::bad_alloc&) {
        // Out of memory in a writer: the file is incomplete, and the target
        // stays as it was.
        written = false;
        if (writer_failure != nullptr) *writer_failure = "not enough memory";
    } catch (const std::exception& e) {
        written = false;
        if (writer_failure != nullptr) *writer_failure = e.what();
    }
    // A lost report's reason outlives the file's removal.
    const int report_error = errno;
    const bool committed = file.commit(written);
    if (file_error != nullptr) *file_error = file.error();
    if (report_written != nullptr && !*report_written) errno = report_error;
    return committed;
}
