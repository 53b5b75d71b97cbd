// brenmoor-host: a small host for the export plug-in. It loads the module by
// path, describes it, hands it a table whose slots 0 and 9 serve a terrain
// and runs the export.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TerrainSource.h"
#include "core/HostInterface.h"
#include "tools/brenmoor-host/HostHelpers.h"
#include "tools/standard_descriptors.h"

namespace {

const char* kUsage =
    "Usage: brenmoor-host [options] <plugin.kpn> <terrain>\n"
    "\n"
    "Loads the export plug-in, prints its name and kind, serves <terrain> through\n"
    "slots 0 and 9 of the host table and runs one export; prints the result.\n"
    "\n"
    "Terrain: a PGM file (P2/P5), a float grid (FGRID <w> <h> <min> <max> <heights>),\n"
    "fractal:<w>x<h>[:<seed>], or (with GDAL) any raster GDAL reads.\n"
    "\n"
    "Dialog:\n"
    "  --answers FILE      play the dialog's answers from FILE instead of showing the\n"
    "                      window (a script of set/press/close/save/colour/answer\n"
    "                      lines; the plug-in reads it from BRENMOOR_DIALOG_ANSWERS)\n"
    "  --transcript FILE   where the scripted dialog records what it showed\n"
    "                      (default: standard error)\n"
    "Host behaviour, for testing the plug-in:\n"
    "  --report-size W H   report a W x H grid instead of the terrain's size\n"
    "  --elevations LO HI  report these elevations instead of the terrain's\n"
    "  --other-slots KIND  fill slots other than 0 and 9 with 'zero' or 'trap'\n"
    "                      (functions that end the host if called; default)\n"
    "  --reinit            call InitPlugin first with a table whose terrain\n"
    "                      functions end the host, then with the real one\n"
    "  --runs N            call RunPlugin N times (default 1)\n"
    "  --describe-only     only describe the plug-in\n"
    "  --memory-limit MB   limit the address space before the export\n"
    "  --file-size-limit BYTES  limit the size of the files the process writes\n"
    "                      before the export (a write beyond fails, as on a full disk)\n"
    "  --timings           have the plug-in print its phase times on stderr\n"
    "  --show-slots        print the addresses put into slots 0 and 9\n"
    "\n"
    "Prints 'name: ...', 'kind: ...', then per export 'result: 0|1' and the\n"
    "number of calls of each terrain function.\n"
    "Exit codes: 0 done (whatever the result), 1 usage, 2 terrain unreadable,\n"
    "3 plug-in not loadable or lacking an entry point, 4 the plug-in broke the\n"
    "calling rules (wrong constant, wrong count, a slot that is not served).\n";

int usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "Error: %s\n\n", problem);
    std::fputs(kUsage, stderr);
    return 1;
}

} // namespace

void end_for_broken_rule(const std::string& what) {
    std::fprintf(stderr, "brenmoor-host: %s\n", what.c_str());
    std::fflush(nullptr);
    std::_Exit(4);
}

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be given
    // to the first file opened, the plug-in's output file among them.
    if (!open_closed_standard_descriptors()) {
        std::fputs("Error: cannot open /dev/null for a closed standard stream\n", stderr);
        return 1;
    }
    std::vector<std::string> positional;
    const char* answers = nullptr;
    const char* transcript = nullptr;
    SharedHostOptions shared;
    bool timings = false, show_slots = false;
    long long memory_mb = 0;
    long long file_size_limit = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        const char* error = nullptr;
        if (shared.take(argc, argv, i, error)) {
            if (error != nullptr) return usage(error);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--answers" && need(1)) {
            answers = argv[++i];
        } else if (a == "--transcript" && need(1)) {
            transcript = argv[++i];
        } else if (a == "--memory-limit" && need(1)) {
            if (!parse_int(argv[++i], memory_mb) || memory_mb <= 0) return usage("--memory-limit takes megabytes");
        } else if (a == "--file-size-limit" && need(1)) {
            if (!parse_int(argv[++i], file_size_limit) || file_size_limit <= 0)
                return usage("--file-size-limit takes bytes");
        } else if (a == "--timings") {
            timings = true;
        } else if (a == "--show-slots") {
            show_slots = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != (shared.describe_only ? 1u : 2u)) return usage("expected <plugin.kpn> and <terrain>");

    // The plug-in reads these when an export starts.
    if (answers != nullptr) setenv("BRENMOOR_DIALOG_ANSWERS", answers, 1);
    if (transcript != nullptr) setenv("BRENMOOR_DIALOG_TRANSCRIPT", transcript, 1);
    if (timings) setenv("BRENMOOR_TIMINGS", "1", 1);

    void* module = dlopen(positional[0].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "Error: cannot load %s: %s\n", positional[0].c_str(), dlerror());
        return 3;
    }
    auto describe = reinterpret_cast<DescribePluginFunction>(dlsym(module, "DescribePlugin"));
    auto init = reinterpret_cast<InitPluginFunction>(dlsym(module, "InitPlugin"));
    auto run = reinterpret_cast<RunPluginFunction>(dlsym(module, "RunPlugin"));
    void* form = dlsym(module, "VRMLForm");
    void* form_alias = dlsym(module, "_VRMLForm");
    if (describe == nullptr || init == nullptr || run == nullptr || form == nullptr || form_alias != form) {
        std::fprintf(stderr, "Error: %s lacks an entry point\n", positional[0].c_str());
        return 3;
    }

    // Room to spare beyond the 27 bytes the plug-in may write, to show an
    // overrun.
    char name[64];
    std::memset(name, 0x7F, sizeof name);
    int32_t kind = -1;
    describe(name, &kind);
    name[sizeof name - 1] = '\0';
    std::printf("name: %s\nkind: %d\n", name, kind);
    std::fflush(stdout);
    if (shared.describe_only) return 0;

    TerrainRead read = load_terrain(positional[1]);
    if (!read.ok) {
        std::fprintf(stderr, "Error: %s\n", read.error.c_str());
        return 2;
    }
    served = std::move(read.terrain);
    shared.fill_report(reported, served);

    if (shared.reinit) {
        auto first = make_table(shared.trap_others, false, stale_terrain_info, stale_terrain_heights);
        init(first.get());
        release(std::move(first));
    }
    {
        auto table = make_table(shared.trap_others, false, get_terrain_info, get_terrain_heights);
        if (show_slots) {
            for (int s : {HOST_SLOT_TERRAIN_INFO, HOST_SLOT_TERRAIN_HEIGHTS}) {
                std::uint64_t bytes = 0;
                std::memcpy(&bytes, table->slot[s].bytes, 8);
                std::printf("slot %d: 0x%016" PRIx64 "\n", s, bytes);
            }
        }
        init(table.get());
        release(std::move(table));
    }

    if (memory_mb > 0) {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer reserves far more address space than it uses; its
        // allocation limit (ASAN_OPTIONS=max_allocation_size_mb) serves instead.
#else
        const rlim_t bytes = static_cast<rlim_t>(memory_mb) << 20;
        const struct rlimit limit {bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::perror("brenmoor-host: setrlimit");
#endif
    }

    if (file_size_limit > 0) {
        // A write past the limit then fails with EFBIG instead of ending the
        // process with SIGXFSZ.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::perror("brenmoor-host: setrlimit");
    }

    for (long long r = 0; r < shared.runs; ++r) {
        info_calls = heights_calls = 0;
        const int32_t result = run();
        std::printf("result: %d\ncalls: GetTerrainInfo=%d GetTerrainHeights=%d\n", result, info_calls, heights_calls);
        std::fflush(stdout);
    }
    // The module stays loaded until exit: its FLTK windows and the job's state
    // are released by the process's end, as a host that keeps its plug-ins does.
    return 0;
}
