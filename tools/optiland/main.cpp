// optiland: reads a height field, refines its mesh to the goal and writes it
// in one of the six output kinds.
//
//   optiland INPUT -o OUTPUT [options]      (optiland --help for the options)
//
// Results go to the output file (the rms kind: stdout); progress, the summary
// and errors go to stderr, each error as one "Error: ..." line with an exit
// code per class (Options.h).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <variant>

#include "plugin/Job.h"
#include "plugin/MessageBox.h"
#include "plugin/output/Output.h"
#include "tools/optiland/AtomicOutput.h"
#include "tools/optiland/InputLoader.h"
#include "tools/optiland/Options.h"
#include "tools/optiland/ProgressLine.h"
#include "tools/standard_descriptors.h"

namespace {

int fail(int code, const std::string& message) {
    std::cerr << "Error: " << message << std::endl;
    return code;
}

const char* kind_name(OutputFormat format) {
    switch (format) {
    case OutputFormat::TIN: return "tin";
    case OutputFormat::EPS: return "eps";
    case OutputFormat::DEM: return "dem";
    case OutputFormat::OBJ: return "obj";
    case OutputFormat::RMS: return "rms";
    case OutputFormat::VRML: return "wrl";
    }
    return "?";
}

std::size_t triangle_count() {
    std::size_t count = 0;
    job.triangulation->visit_faces([](Triangle*, void* closure) { ++*static_cast<std::size_t*>(closure); }, &count);
    return count;
}

int run(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    // The kind comes from the name the user gave, not from the temporary
    // file that is actually written.
    const OutputFormat format = options.format ? *options.format : output_format_for(options.output.c_str());
    const std::string input_named = "input '" + options.input + "'";

    LoadedInput input;
    try {
        input = load_height_field(InputRequest{options.input, options.input_driver, format});
    } catch (const std::bad_alloc&) {
        return fail(EXIT_INPUT, "not enough memory to read " + input_named);
    }
    if (input.map == nullptr) return fail(EXIT_INPUT, input.error);
    const auto loaded = std::chrono::steady_clock::now();
    const int width = input.map->width;
    const int height = input.map->height;

    // The engine's messages become the error line instead of a box.
    std::string engine_message;
    set_message_box_handler([&engine_message](std::string_view text, std::string_view, MessageButtons) {
        engine_message = text;
        return MessageAnswer::OK;
    });
    try {
        init_job(options.polygons, std::move(input.map), options.tolerance, options.vertical_scale,
                 options.horizontal_scale);
        if (job.triangulation == nullptr) return fail(EXIT_INPUT, input_named + ": " + engine_message);
        ProgressLine progress(!options.quiet);
        refine_to_goal([&progress](int points, double largest_error) {
            progress.update(points, job.max_points, largest_error, job.tolerance);
        });
    } catch (const std::bad_alloc&) {
        return fail(EXIT_INPUT, "not enough memory to refine the " + std::to_string(width) + " x " +
                                    std::to_string(height) + " grid of " + input_named);
    }

    const auto refined = std::chrono::steady_clock::now();

    const std::string failure = write_output_atomically(options.output, options.texture, options.background, format);
    if (!failure.empty()) return fail(EXIT_OUTPUT, failure);

    if (!options.quiet) {
        const auto end = std::chrono::steady_clock::now();
        auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
        std::ostringstream summary;
        summary << "optiland: " << width << " x " << height << " grid, " << job.triangulation->point_count()
                << " points, " << triangle_count() << " triangles, largest error " << job.triangulation->largest_error()
                << ", ";
        summary.precision(3);
        summary << std::fixed << seconds(start, end) << " s (read " << seconds(start, loaded) << ", refine "
                << seconds(loaded, refined) << ", write " << seconds(refined, end) << ") -> " << options.output << " ("
                << kind_name(format) << ")";
        std::cerr << summary.str() << std::endl;
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be given
    // to the output file, and the report or the messages would land in it.
    if (!open_closed_standard_descriptors())
        return fail(EXIT_OUTPUT, "cannot open /dev/null for a closed standard stream");
    // A report to a pipe whose reader has gone fails with EPIPE and is
    // reported, instead of the signal ending the tool in the middle of its
    // output with the temporary left behind.
    std::signal(SIGPIPE, SIG_IGN);
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    install_output_signal_handlers();
    return run(std::get<Options>(parsed));
}
