/*
 * Serves terrain tiles over HTTP until a signal ends it, from rasters whose tiles are made on
 * request or from ready pyramid folders. The command line becomes either an options struct or an
 * exit code; each input is opened as a layer, and the server gets plain pointers to the layers
 * under their names. The server then runs on a second thread while the first waits for signals,
 * stops it and joins it. Process settings come before the layers are opened, and the layers before
 * the server, which they must outlive. Without OPTILAND_SERVE only a stub that prints an error
 * remains.
 */
#include "tools/optiland/ServeCommand.h"

#include <iostream>

#include "tools/optiland/Options.h"

#if !OPTILAND_SERVE

// Has the full version's signature, so callers need no condition of their own. The arguments are
// ignored: even --help ends with the usage code here.
int run_serve_command(int, const char* const*) {
    std::cerr << "Error: this optiland was built without its server (it needs cpp-httplib: libcpp-httplib-dev)"
              << std::endl;
    return EXIT_USAGE;
}

#else

#include <CLI/CLI.hpp>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "plugin/Workers.h"
#include "serve/TileLayer.h"
#include "serve/TileServer.h"
#include "tiles/TileSource.h"

namespace fs = std::filesystem;

namespace {

// Printed below the option list by --help. Option names and exit codes are written out by hand, so
// a change in parse or in ExitCode must be repeated here.
const char* const kServeFooter =
    "RASTER is any raster `optiland tiles` reads; each tile is made when it is\n"
    "first asked for, with the bytes `optiland tiles RASTER OUTDIR` writes for it\n"
    "with the same --zoom, --tolerance-at-zoom0, --outside-height and --normals,\n"
    "and kept in memory (--memory-cache) and, with --cache DIR, in DIR as a static\n"
    "pyramid (z/x/y.terrain and layer.json). A folder with a layer.json is served\n"
    "as it is. --raster NAME=PATH (again for more) serves PATH under /NAME/.\n"
    "\n"
    "  GET /layer.json, /{z}/{x}/{y}.terrain   (and /NAME/... for named layers)\n"
    "  GET /health                             the server's figures, as JSON\n"
    "\n"
    "Tiles are sent gzip-compressed (Content-Encoding: gzip) with an ETag; a tile\n"
    "carries the octvertexnormals extension when the layer has --normals and the\n"
    "request's Accept header asks for it. A tile the pyramid would not hold is\n"
    "404; a raster that cannot be read gives 503 for the tiles not kept.\n"
    "SIGTERM or SIGINT: the requests in flight are answered, then the server\n"
    "exits with 0.\n"
    "\n"
    "Exit codes: 0 stopped by a signal, 1 usage, 2 input (unreadable raster or\n"
    "folder), 4 output (the cache folder, or the address cannot be listened on).";

// Replaces only the usage lines; the option list and footer keep CLI11's layout. The two forms may
// be combined, as parse accepts a RASTER together with --raster.
class ServeFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: optiland serve RASTER|FOLDER [options]\n"
               "       optiland serve --raster NAME=PATH [--raster NAME=PATH ...] [options]\n";
    }
};

struct ServeOptions {
    std::string input;
    std::vector<std::pair<std::string, std::string>> named; // --raster NAME=PATH
    // A template for the rasters: open_layer copies it and fills in input and name, so zooms,
    // tolerance and the rest are common to them.
    TileSourceOptions source;
    ServeSettings settings;
    std::string cache;
    // 512 MiB, or 536870912 bytes. The whole figure is handed to each raster's layer, not divided
    // among them.
    std::size_t memory_cache = std::size_t(512) << 20;
    bool quiet = false;
};

// Prints and returns the code in one step, so that parse can leave with "return usage(...)"; the
// int becomes the variant's second alternative.
int usage(const std::string& message) {
    std::cerr << "Error: " << message << std::endl;
    return EXIT_USAGE;
}

// "N", "NK", "NM", "NG" (powers of 1024) as bytes.
bool parse_bytes(const std::string& text, std::size_t& bytes) {
    // Receives how many characters the number took, which is where the suffix starts: "64M" gives
    // 2 and the suffix "M".
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        // Throws when there are no digits or the number is too large for the type; both end as a
        // plain false.
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    // stoull takes a minus sign and wraps round, so "-1" would otherwise come out as the type's
    // largest value.
    if (text.empty() || text.front() == '-') return false;
    const std::string suffix = text.substr(used);
    int shift = 0;
    if (suffix == "K" || suffix == "k") shift = 10;
    else if (suffix == "M" || suffix == "m") shift = 20;
    else if (suffix == "G" || suffix == "g") shift = 30;
    else if (!suffix.empty()) return false;
    // Refuses what the shift would push out of the type. With G the shift is 30 and the bound, for
    // 64 bits, 17179869183: that many G pass, one more does not.
    if (value > (~0ull >> shift)) return false;
    bytes = static_cast<std::size_t>(value << shift);
    return true;
}

// The parsed options, or the exit code to leave with.
std::variant<ServeOptions, int> parse(int argc, const char* const* argv) {
    ServeOptions o;
    // Defaults are set before the options are bound, because CLI11 writes to a bound variable only
    // when its option is given.
    o.settings.port = 8080;
    CLI::App app{"optiland serve: terrain tiles over HTTP, made on request from a raster.", "optiland serve"};
    app.footer(kServeFooter);
    auto formatter = std::make_shared<ServeFormatter>();
    formatter->column_width(32);
    app.formatter(formatter);
    // A vector lets a second RASTER through CLI11, so that the check after parsing can answer with
    // a message that points to --raster.
    std::vector<std::string> positional, named;
    std::string zoom, memory;
    app.add_option("RASTER", positional, "The raster (or a pyramid's folder) served at the root")->type_name("");
    app.add_option("--raster", named, "Serve PATH under /NAME/ (again for more layers)")->type_name("NAME=PATH");
    app.add_option("--port", o.settings.port, "TCP port (default 8080; 0: any free one, printed)")->type_name("N");
    app.add_option("--bind", o.settings.host, "Address to listen on (default 127.0.0.1)")->type_name("HOST");
    // The option pointers are kept where a later check must know whether the option was given:
    // count() tells that, while the variable may hold a default.
    CLI::Option* zoom_option =
        app.add_option("--zoom", zoom, "Zooms served (default: 0 to the raster's native zoom)")->type_name("MIN-MAX");
    app.add_option("--cache", o.cache, "Keep the tiles made in DIR too, as a static pyramid")->type_name("DIR");
    CLI::Option* threads_option =
        app.add_option("--threads", o.source.threads, "Tiles made at the same time (default: every CPU)")
            ->type_name("N");
    app.add_option("--memory-cache", memory, "Bytes of tiles kept in memory (K, M, G; default 512M; 0: none)")
        ->type_name("BYTES");
    app.add_option("--cors", o.settings.cors_origin,
                   "Access-Control-Allow-Origin (default *; 'none': no CORS headers)")
        ->type_name("ORIGIN");
    app.add_flag("--normals", o.source.normals, "Offer the oct-encoded vertex normals extension");
    app.add_option("--connections", o.settings.connections,
                   "Connections served at once, a thread each (default 256); 4 N more wait, then 503")
        ->type_name("N");
    double timeout = 5;
    app.add_option("--timeout", timeout,
                   "Seconds a read or write may take and an idle connection stays (default 5; a request's "
                   "head: twice it)")
        ->type_name("S");
    CLI::Option* tolerance_option =
        app.add_option("--tolerance-at-zoom0", o.source.tolerance_at_zoom0,
                       "Largest error at zoom 0 in metres, halved per zoom (as optiland tiles)")
            ->type_name("E");
    app.add_option("--outside-height", o.source.outside_height,
                   "Height in metres of the ground beyond the raster (as optiland tiles)")
        ->type_name("H");
    app.add_flag("--oversample", o.source.oversample, "Allow zooms more than 3 finer than the raster's native zoom");
    bool from_file = false;
    app.add_flag("--read-raster-file", from_file,
                 "Read the raster's file for every tile instead of a copy in memory (less memory)");
    app.add_option("--input-driver", o.source.input_driver, "GDAL driver to read the raster with")->type_name("NAME");
    app.add_flag("-q,--quiet", o.quiet, "No lines on stderr but errors");
    try {
        // argv[0] is taken as the program's name and not parsed, so the caller's real arguments
        // must start at argv[1].
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so it has to be caught first or --help would be
        // reported as an error. exit() prints the help and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }
    if (positional.size() > 1) return usage("optiland serve takes one RASTER (more with --raster NAME=PATH)");
    if (positional.empty() && named.empty()) return usage("optiland serve takes a RASTER (optiland serve --help)");
    if (!positional.empty()) o.input = positional.front();
    for (const std::string& n : named) {
        // The first '=' splits, so a path may hold more of them: "dem=/data/a=b.tif" gives "dem"
        // and "/data/a=b.tif".
        const std::size_t eq = n.find('=');
        // Without an '=' the name is empty, so plain becomes false and the message is returned
        // before eq + 1 is evaluated. The name "health" is refused because /health is the server's
        // own path.
        const std::string name = eq == std::string::npos ? "" : n.substr(0, eq);
        // A name starts with a letter, so that it is never a zoom of the
        // root's layer.
        bool plain = !name.empty() && std::isalpha(static_cast<unsigned char>(name.front())) && name != "health";
        for (const char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
        // The second test refuses an empty path, as in "dem=".
        if (!plain || eq + 1 >= n.size())
            return usage("--raster: '" + n + "' is not NAME=PATH with NAME a letter, then letters, digits, '_' and '-'");
        // The names become keys of a map in run_serve_command, where a repeated one would replace
        // the earlier layer.
        for (const auto& [other, path] : o.named)
            if (other == name) return usage("--raster: the name '" + name + "' is given twice");
        o.named.push_back({name, n.substr(eq + 1)});
    }
    if (zoom_option->count() > 0) {
        std::istringstream text(zoom);
        char dash = 0;
        std::string rest;
        // For "3-12" the first read stops at the '-', the second takes it and the third reads 12.
        // A lone "5" fails at the dash, "3-12x" leaves an "x" in rest, and "7-3" fails the order
        // test.
        if (!(text >> o.source.min_zoom) || !(text >> dash) || dash != '-' || !(text >> o.source.max_zoom) ||
            (text >> rest) || o.source.min_zoom < 0 || o.source.max_zoom < o.source.min_zoom ||
            o.source.max_zoom > kHighestZoom)
            return usage("--zoom: '" + zoom + "' is not MIN-MAX with 0 <= MIN <= MAX <= " + std::to_string(kHighestZoom));
    }
    if (tolerance_option->count() > 0 && !(std::isfinite(o.source.tolerance_at_zoom0) && o.source.tolerance_at_zoom0 >= 0))
        return usage("--tolerance-at-zoom0 is not a number of metres (0 or more)");
    if (o.settings.port < 0 || o.settings.port > 65535)
        return usage("--port: " + std::to_string(o.settings.port) + " is not a port (0 to 65535)");
    if (!memory.empty() && !parse_bytes(memory, o.memory_cache))
        return usage("--memory-cache: '" + memory + "' is not a number of bytes (K, M or G after it)");
    if (threads_option->count() > 0 && o.source.threads < 1)
        return usage("--threads: " + std::to_string(o.source.threads) + " is not a number of threads (1 or more)");
    // Replaces the default only after the check above, which judges a number the user gave.
    if (threads_option->count() == 0) o.source.threads = Workers::usable_cpus();
    if (o.settings.connections < 1 || o.settings.connections > 65536)
        return usage("--connections: not a number of connections (1 to 65536)");
    // 256 connections let 1024 more wait. The upper bound of 65536 gives 262144, well within an
    // int.
    o.settings.waiting = o.settings.connections * 4;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(timeout >= 0.05 && timeout <= 3600)) return usage("--timeout: not a number of seconds (0.05 to 3600)");
    // One figure sets three limits: 5 seconds become 5000 ms for each, and 10000 ms for a
    // request's head. The largest, 3600 seconds, still fits an int when doubled.
    o.settings.read_timeout_ms = o.settings.write_timeout_ms = o.settings.keep_alive_ms = static_cast<int>(timeout * 1000);
    o.settings.request_timeout_ms = 2 * o.settings.read_timeout_ms;
    if (o.settings.cors_origin == "none") o.settings.cors_origin.clear();
    // The value goes into a response header, where a line break would end the header early. The
    // cast keeps bytes above 0x7f from counting as negative and being refused.
    for (const char c : o.settings.cors_origin)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return usage("--cors: the origin has a control character");
    o.source.copy_into_memory = !from_file;
    if (!o.cache.empty() && !named.empty()) return usage("--cache serves one raster: give it without --raster");
    return o;
}

// What one layer holds: a raster's source and its layer, or a folder's.
struct ServedLayer {
    // Declared before layer so that it is destroyed after it, since a raster's layer is built on a
    // reference to the source. It stays null for a folder.
    std::unique_ptr<TileSource> source;
    std::unique_ptr<TileLayer> layer;
};

// Whatever is neither usage nor output counts as input, including a kind added later.
int exit_code(TilesFailureKind kind) {
    return kind == TilesFailureKind::usage ? EXIT_USAGE : kind == TilesFailureKind::output ? EXIT_OUTPUT : EXIT_INPUT;
}

// Opens PATH as a folder (with layer.json) or as a raster.
int open_layer(const ServeOptions& o, const std::string& path, const std::string& name, bool with_cache,
               ServedLayer& out) {
    // With an error code is_directory returns false instead of throwing, so a path that does not
    // exist goes on to the raster branch and is reported from there.
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        // A folder uses nothing of o.source or the caches: zooms, tolerance and normals given on
        // the command line do not affect it.
        auto folder = std::make_unique<FolderLayer>();
        if (TilesFailure failure = folder->open(path)) {
            std::cerr << "Error: " << failure.message << std::endl;
            return exit_code(failure.kind);
        }
        out.layer = std::move(folder);
        if (!o.quiet) std::cerr << "optiland: the pyramid in '" << path << "'" << std::endl;
        return EXIT_OK;
    }
    TileSourceOptions options = o.source;
    options.input = path;
    options.name = name;
    out.source = std::make_unique<TileSource>();
    auto note = [&o](const std::string& text) {
        if (!o.quiet) std::cerr << "optiland: " << text << std::endl;
    };
    if (TilesFailure failure = out.source->open(options, note)) {
        std::cerr << "Error: " << failure.message << std::endl;
        return exit_code(failure.kind);
    }
    auto layer = std::make_unique<RasterLayer>(*out.source, o.memory_cache);
    // Done before the layer is handed out, so a cache folder that fails ends the command before
    // the server listens.
    if (with_cache && !o.cache.empty())
        if (TilesFailure failure = layer->keep_on_disk(o.cache)) {
            std::cerr << "Error: " << failure.message << std::endl;
            return exit_code(failure.kind);
        }
    out.layer = std::move(layer);
    return EXIT_OK;
}

} // namespace

// Returns early with an exit code until the server thread starts; after that every path goes
// through the join. The signal mask, descriptor limit and thread limit set here are not restored,
// so the caller should have little left to do but exit.
int run_serve_command(int argc, const char* const* argv) {
    const auto parsed = parse(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    const ServeOptions& o = std::get<ServeOptions>(parsed);

    // Before any thread starts: the signals go to the waiting thread alone.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Threads started later inherit this mask. A signal that arrives while the rasters are being
    // opened stays pending and takes effect only once the wait below begins. SIGHUP stops the
    // server just as the other two do.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Each tile's refinement takes and gives back 2 MiB blocks: not as huge
    // pages (TilesCommand.cpp).
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    // Thousands of connections need as many descriptors.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. A failure is
        // ignored and the old limit stays.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Tiles are made on their requests' threads, one thread each.
    Workers::set_thread_limit(1);

    // The map holds pointers to the layers' heap objects, which stay put when the vector grows and
    // moves its elements. Both are declared before the server and so outlive it.
    std::vector<ServedLayer> served;
    std::map<std::string, TileLayer*> layers;
    if (!o.input.empty()) {
        served.emplace_back();
        if (const int code = open_layer(o, o.input, "", true, served.back()); code != EXIT_OK) return code;
        layers[""] = served.back().layer.get();
    }
    for (const auto& [name, path] : o.named) {
        served.emplace_back();
        if (const int code = open_layer(o, path, name, false, served.back()); code != EXIT_OK) return code;
        layers[name] = served.back().layer.get();
    }

    TileServer server(o.settings, layers);
    // Binding on this thread lets an address that cannot be used end the command before the
    // serving thread exists.
    if (const std::string problem = server.bind(); !problem.empty()) {
        std::cerr << "Error: " << problem << std::endl;
        return EXIT_OUTPUT;
    }
    // The server accepts on a thread of its own; this one waits for the
    // signals (blocked in every thread) and stops it.
    std::atomic<bool> finished{false};
    // Not atomic: it is written by the serving thread and read here only after the join.
    bool ok = false;
    std::thread serving([&] {
        ok = server.run();
        finished = true;
    });
    while (!finished && !server.accepting()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Skipped when run() has already returned. The port is asked of the server because --port 0
    // leaves the choice to the system.
    if (!o.quiet && !finished) {
        std::cerr << "optiland: serving on http://" << o.settings.host << ":" << server.port() << "/";
        for (const auto& [name, path] : o.named) std::cerr << " (" << name << "/)";
        std::cerr << std::endl;
    }
    int caught = 0;
    // A tenth of a second: how long each wait lasts before finished is looked at again, so a
    // server that ends by itself is noticed soon.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!finished) {
        // A timeout gives -1, which only leads to another round.
        if (const int signal = sigtimedwait(&set, nullptr, &slice); signal > 0) {
            caught = signal;
            server.stop();
            break;
        }
    }
    // Needed on both ways out of the loop: the thread's lambda refers to locals of this function,
    // and destroying a joinable thread would terminate the process.
    serving.join();
    if (!ok) {
        std::cerr << "Error: the server's listening socket failed" << std::endl;
        return EXIT_OUTPUT;
    }
    if (!o.quiet) std::cerr << "optiland: stopped (" << strsignal(caught) << ")" << std::endl;
    return EXIT_OK;
}

#endif
