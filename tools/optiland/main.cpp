// optiland: reads a height field, refines its mesh to the goal and writes it
// in one of the output kinds (MeshCommand.h), or a pyramid of terrain tiles
// (optiland tiles, TilePyramid.h).
//
//   optiland INPUT -o OUTPUT [options]      (optiland --help for the options)
//   optiland tiles INPUT FOLDER [options]
//   optiland serve RASTER [options]         (ServeCommand.h)
//
// This file only prepares the process and hands the parsed command line to
// its command.
#include <csignal>
#include <iostream>
#include <malloc.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <variant>

#include "files/AtomicFile.h"
#include "plugin/Workers.h"
#include "tools/optiland/MeshCommand.h"
#include "tools/optiland/Options.h"
#include "tools/optiland/ServeCommand.h"
#include "tools/standard_descriptors.h"

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be given
    // to the output file, and the report or the messages would land in it.
    if (!open_closed_standard_descriptors()) {
        std::cerr << "Error: cannot open /dev/null for a closed standard stream" << std::endl;
        return EXIT_OUTPUT;
    }
    // A report to a pipe whose reader has gone fails with EPIPE and is
    // reported, instead of the signal ending the tool in the middle of its
    // output with the temporary left behind.
    std::signal(SIGPIPE, SIG_IGN);
    // Under a limit of address space, each thread's own malloc arena (64 MiB
    // of it reserved, little used) would take a share of the limit that the
    // heights and the mesh need: the threads share two.
    if (rlimit as{}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 2);
    // The tile server has a command line of its own (ServeCommand.h).
    if (argc >= 2 && std::string_view(argv[1]) == "serve") return run_serve_command(argc - 1, argv + 1);
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    install_output_signal_handlers();
    // The engine's pool of scan threads starts no more threads than the run
    // may use: none beside the caller for --threads 1.
    if (const TilesOptions* tiles = std::get_if<TilesOptions>(&parsed)) {
        Workers::set_thread_limit(tiles->threads);
        return run_tiles(*tiles);
    }
    Workers::set_thread_limit(std::get<Options>(parsed).threads);
    return run_mesh(std::get<Options>(parsed));
}
