/*
 * Expands the given inputs into paths, gives each a copy of the options with its own output path,
 * and runs them as jobs on the shared pool. Output names are checked for clashes before the folder
 * is made or a run starts. Each job writes to its own text stream and then publishes an exit code;
 * the printer walks the codes in input order and prints a stream once its code is there. std::cerr
 * is silenced while the jobs run and restored for the total.
 */
#include "tools/optiland/BatchCommand.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>

#include "plugin/Workers.h"
#include "tools/optiland/MeshCommand.h"

namespace {

// The extensions of the height fields a folder's listing takes.
constexpr std::string_view kFolderExtensions[] = {"pgm", "tif", "tiff", "asc", "grd", "hgt", "dt0", "dt1", "dt2",
                                                  "dem", "bt",  "img",  "bil", "nc",  "vrt", "png", "jpg", "jpeg"};

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool height_field_name(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // Hidden names are refused even with a listed extension (".tif"). The last dot decides, so
    // "a.b.TIF" gives "tif" and is taken.
    if (name.empty() || name[0] == '.' || dot == std::string::npos) return false;
    const std::string extension = lower(std::string_view(name).substr(dot + 1));
    return std::find(std::begin(kFolderExtensions), std::end(kFolderExtensions), extension) !=
           std::end(kFolderExtensions);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joined(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool add_folder(const std::string& folder, std::vector<std::string>& out, std::string& problem) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        problem = "cannot read the folder '" + folder + "': " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Subfolders are not entered, even one named like a height field.
        if (height_field_name(name) && !is_folder(joined(folder, name))) names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no particular order; sorting fixes the order of the runs and of their lines.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) out.push_back(joined(folder, name));
    return true;
}

bool add_list(const std::string& list, std::vector<std::string>& out, std::string& problem) {
    std::ifstream in(list);
    // A folder may open as a stream and fail at the first read, so it is tested for by name.
    if (!in.is_open() || is_folder(list)) {
        problem = "cannot read the list of inputs '" + list + "': " + (in.is_open() ? "it is a folder" : std::strerror(errno));
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The rest is taken as a plain path: a folder or an @LIST named inside a list is not
        // expanded, and a # after a space does not start a comment.
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line);
    }
    // getline stops alike at the end of the file and at a read error; bad() tells them apart, so a
    // list cut short is not run as if whole.
    if (in.bad()) {
        problem = "cannot read the list of inputs '" + list + "'";
        return false;
    }
    return true;
}

// Sends a stream's text nowhere: std::cerr's for the batch, whose runs
// write their own lines (the engine's go nowhere, as in a run of one).
struct Nowhere : std::streambuf {
    // Returning anything but eof tells the stream that the character was taken, so it does not go
    // into a failed state.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

} // namespace

std::vector<std::string> batch_input_paths(const std::vector<std::string>& given, std::string& problem) {
    std::vector<std::string> out;
    for (const std::string& input : given) {
        // A lone "@" is too short to name a list and is treated as a path.
        const bool ok = input.size() > 1 && input[0] == '@' ? add_list(input.substr(1), out, problem)
                        : is_folder(input)                  ? add_folder(input, out, problem)
                                                            : (out.push_back(input), true);
        if (!ok) return {};
    }
    return out;
}

std::string batch_output_path(const std::string& folder, const std::string& input, std::string_view extension) {
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // With folder "out" and extension "obj", "dir/hill.v2.tif" becomes "hill.v2.tif", then
    // "hill.v2", then "out/hill.v2.obj". A dot in first place is part of the name and stays.
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    return joined(folder, name + "." + std::string(extension));
}

int run_batch(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    std::string problem;
    const std::vector<std::string> inputs = batch_input_paths(options.batch_inputs, problem);
    if (!problem.empty()) {
        std::cerr << "Error: " << problem << std::endl;
        return EXIT_INPUT;
    }
    if (inputs.empty()) {
        std::cerr << "Error: the batch has no input (a folder's height fields go by their extensions, see --help)"
                  << std::endl;
        return EXIT_INPUT;
    }
    // Every output named before any is written: two inputs of one name
    // would write the same file.
    const std::string_view extension = output_kind_name(options);
    std::vector<Options> runs(inputs.size(), options);
    std::map<std::string, std::size_t> written_by;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        runs[i].batch_inputs.clear();
        runs[i].input = inputs[i];
        runs[i].output = batch_output_path(options.output, inputs[i], extension);
        // emplace keeps the first entry, so at->second is the earlier input: a/hill.tif and
        // b/hill.asc clash on hill.obj. The same input given twice clashes too.
        const auto [at, fresh] = written_by.emplace(runs[i].output, i);
        if (!fresh) {
            std::cerr << "Error: inputs '" << inputs[at->second] << "' and '" << inputs[i] << "' would both be written to '"
                      << runs[i].output << "'; give them apart (two batches, or other names)" << std::endl;
            return EXIT_USAGE;
        }
    }
    // mkdir makes one level, so the parent folder must exist.
    if (!is_folder(options.output) && ::mkdir(options.output.c_str(), 0777) != 0) {
        std::cerr << "Error: cannot make the output folder '" << options.output << "': " << std::strerror(errno)
                  << std::endl;
        return EXIT_OUTPUT;
    }

    // Each run's lines, printed in the inputs' order as soon as the runs
    // before it are done.
    const std::size_t count = inputs.size();
    std::vector<std::ostringstream> lines(count);
    // Atomics cannot be moved, which rules out a growing vector. -1 marks a run that is not done;
    // print_done takes a code of 0 or more as finished.
    std::unique_ptr<std::atomic<int>[]> codes(new std::atomic<int>[count]);
    for (std::size_t i = 0; i < count; ++i) codes[i].store(-1);
    std::streambuf* const stderr_buffer = std::cerr.rdbuf();
    // This stream keeps the real buffer, so finished lines still get out while std::cerr is
    // silenced.
    std::ostream out(stderr_buffer);
    Nowhere nowhere;
    std::cerr.rdbuf(&nowhere);
    std::size_t printed = 0;
    int failed = 0;
    auto print_done = [&] {
        // The acquire pairs with the job's release, making the run's text visible before it is
        // read. If runs 0 and 2 are done but 1 is not, 0 is printed and the loop stops; once 1 is
        // done, 1 and 2 follow.
        for (; printed < count && codes[printed].load(std::memory_order_acquire) >= 0; ++printed) {
            out << lines[printed].str();
            if (codes[printed].load() != EXIT_OK) ++failed;
        }
        out.flush();
    };
    // Installed once before the jobs, because refine() leaves the handler alone when a run has its
    // own lines.
    forward_engine_messages();
    auto job = [&](int k, int) {
        const auto i = static_cast<std::size_t>(k);
        // Stays EXIT_INPUT when run_mesh throws, so the run counts as failed.
        int code = EXIT_INPUT;
        try {
            code = run_mesh(runs[i], lines[i]);
        } catch (const std::bad_alloc&) {
            lines[i] << "Error: not enough memory to mesh input '" << runs[i].input << "'" << std::endl;
        } catch (const std::exception& e) {
            lines[i] << "Error: input '" << runs[i].input << "': " << e.what() << std::endl;
        }
        codes[i].store(code, std::memory_order_release);
    };
    const int threads = Workers::shared().run_jobs(static_cast<int>(count), options.threads, job, print_done);
    // Prints what is left, which also completes `failed` before the total uses it.
    print_done();
    std::cerr.rdbuf(stderr_buffer);

    if (!options.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A stream of its own keeps the fixed format and precision from sticking to std::cerr.
        std::ostringstream total;
        total << "optiland: batch of " << count << (count == 1 ? " input, " : " inputs, ") << count - failed
              << " meshed, " << failed << " failed, " << std::fixed << std::setprecision(3) << seconds << " s ("
              << std::setprecision(1) << (seconds > 0 ? count / seconds : 0.0) << " inputs/s) on " << threads
              << (threads == 1 ? " thread" : " threads") << " -> " << options.output;
        std::cerr << total.str() << std::endl;
    }
    // A failed run's own code is not passed on: one failed write among the inputs also gives
    // EXIT_INPUT.
    return failed > 0 ? EXIT_INPUT : EXIT_OK;
}
