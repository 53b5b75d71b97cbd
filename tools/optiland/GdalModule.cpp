/*
 * Finds the GDAL shared library next to the running program or in its install folder, loads it on
 * first need, and forwards calls through the table of function pointers it returns. Loading
 * happens once and its outcome, good or bad, is kept for the life of the process. Every forwarding
 * function asks for the table first and, when there is none, turns the stored reason into its own
 * kind of error.
 */
#include "tools/optiland/GdalModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "plugin/Workers.h"
#include "tools/optiland/Options.h"
#include "tools/optiland/ServeCommand.h"

#ifndef OPTILAND_GDAL_MODULE_FROM_BINDIR
// Relative to the program's folder. It must be a string literal, since load() joins it to its
// neighbours at compile time.
#define OPTILAND_GDAL_MODULE_FROM_BINDIR "../lib/optiland"
#endif

namespace {

constexpr const char* kModuleFile = "liboptiland-gdal.so";

// The folder of the running program (the tool, or a test that links its
// units), from /proc/self/exe.
std::string program_folder() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
    // counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return ".";
    path.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Either `calls` is set, or `problem` says why it is not.
struct Loaded {
    const GdalModuleCalls* calls = nullptr;
    std::string problem;
};

Loaded load() {
    const std::string folder = program_folder();
    // For a program in /opt/bin with the default macro, these are /opt/bin/liboptiland-gdal.so and
    // /opt/bin/../lib/optiland/liboptiland-gdal.so, tried in that order.
    const std::string candidates[] = {folder + "/" + kModuleFile,
                                      folder + "/" OPTILAND_GDAL_MODULE_FROM_BINDIR "/" + kModuleFile};
    Loaded r;
    for (const std::string& path : candidates) {
        // Only a missing file moves the search on; one that exists but does not load or match ends
        // it with its own error.
        if (::access(path.c_str(), F_OK) != 0) continue;
        // RTLD_NOW makes unresolved symbols fail here rather than in a later call, and RTLD_LOCAL
        // keeps the module's symbols out of later lookups. The handle is never closed, because the
        // returned table lives in the module.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            r.problem = "cannot load the GDAL module " + path + ": " + (why != nullptr ? why : "unknown reason");
            return r;
        }
        using Entry = const GdalModuleCalls* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, "optiland_gdal_module"));
        const GdalModuleCalls* calls = entry != nullptr ? entry() : nullptr;
        constexpr std::size_t build[] = OPTILAND_GDAL_MODULE_BUILD;
        // The macro gives the tool's type sizes here and the module's in its own table. They are
        // compared before any call passes one of those types.
        if (calls == nullptr || !std::equal(std::begin(build), std::end(build), std::begin(calls->build))) {
            r.problem = "the GDAL module " + path + " is not of this build of optiland: reinstall both";
            return r;
        }
        // The module's pool of threads as large as the tool's.
        calls->set_thread_limit(Workers::planned_threads() + 1);
        r.calls = calls;
        return r;
    }
    r.problem = std::string("the GDAL module ") + kModuleFile +
                ", which reads rasters other than PGM files and makes terrain tiles, is missing: looked for " +
                candidates[0] + " and " + candidates[1];
    return r;
}

const Loaded& module() {
    // A failure is kept too: a module installed while the program runs is not noticed.
    static const Loaded loaded = load();
    return loaded;
}

class ModuleRasters final : public RasterReader {
public:
    // GDAL's virtual file systems all begin so: other paths need no module.
    bool is_virtual_path(const std::string& path) const override {
        if (path.rfind("/vsi", 0) != 0) return false;
        std::string problem;
        const GdalModuleCalls* c = gdal_module::calls(problem);
        // Without the module, a /vsi path still counts as virtual; loading it then reports the
        // module's problem.
        return c == nullptr || c->is_virtual_path(path);
    }
    LoadedInput load(const InputRequest& request) const override {
        std::string problem;
        const GdalModuleCalls* c = gdal_module::calls(problem);
        if (c != nullptr) return c->load_raster(request);
        LoadedInput r;
        r.error = "input '" + request.path + "' is not a PGM file: " + problem;
        return r;
    }
};

} // namespace

namespace gdal_module {

const GdalModuleCalls* calls(std::string& problem) {
    const Loaded& m = module();
    // `problem` is left untouched on success.
    if (m.calls == nullptr) problem = m.problem;
    return m.calls;
}

const RasterReader& rasters() {
    static const ModuleRasters reader;
    return reader;
}

std::string raster_driver_problem(const std::string& name) {
    std::string problem;
    const GdalModuleCalls* c = calls(problem);
    // The load failure is returned as the answer, so a caller sees it like any other problem with
    // the name.
    return c != nullptr ? c->raster_driver_problem(name) : problem;
}

std::string target_crs_problem(const std::string& crs) {
    std::string problem;
    const GdalModuleCalls* c = calls(problem);
    return c != nullptr ? c->target_crs_problem(crs) : problem;
}

std::optional<std::vector<std::uint8_t>> read_drape_image(const std::string& path, std::string& problem) {
    const GdalModuleCalls* c = calls(problem);
    if (c != nullptr) return c->read_drape_image(path, problem);
    // `problem` already holds the load failure; it is read before being overwritten with the
    // longer line.
    problem = "--drape '" + path + "': " + problem;
    return std::nullopt;
}

} // namespace gdal_module

// The tiles command is the module's (TilesCommand.cpp is built into it).
int run_tiles(const TilesOptions& options) {
    std::string problem;
    const GdalModuleCalls* c = gdal_module::calls(problem);
    // Needing the module and not getting it ends the command with EXIT_INPUT; otherwise the exit
    // code is the module's.
    if (c == nullptr) {
        std::cerr << "Error: " << problem << std::endl;
        return EXIT_INPUT;
    }
    return c->run_tiles(options);
}

// So is the server's (ServeCommand.cpp).
int run_serve_command(int argc, const char* const* argv) {
    std::string problem;
    const GdalModuleCalls* c = gdal_module::calls(problem);
    // Handled as in run_tiles, before the arguments are looked at.
    if (c == nullptr) {
        std::cerr << "Error: " << problem << std::endl;
        return EXIT_INPUT;
    }
    return c->run_serve(argc, argv);
}
