/*
 * Turns the parsed options into either a pyramid build or a merge of layer.json, then the outcome
 * into lines on stderr and an exit code. A build copies the options into the library's own struct,
 * passes callbacks for notes and progress, and reads summary, failure and layer from the one
 * result it gets back. Both runs report failure through the same helper, which ignores quiet.
 */
#include "tools/optiland/TilesCommand.h"

#include <sys/prctl.h>

#include <iostream>
#include <sstream>

#include "tiles/Pyramid.h"
#include "tools/optiland/Options.h"
#include "tools/optiland/ProgressLine.h"

namespace {

int exit_code(TilesFailureKind kind) {
    switch (kind) {
    case TilesFailureKind::none:
        return EXIT_OK;
    case TilesFailureKind::usage:
        return EXIT_USAGE;
    case TilesFailureKind::output:
        return EXIT_OUTPUT;
    // A cancelled run has no code of its own and ends with the one for bad input.
    case TilesFailureKind::input:
    case TilesFailureKind::cancelled:
        break;
    }
    return EXIT_INPUT;
}

int fail(const TilesFailure& failure) {
    std::cerr << "Error: " << failure.message << std::endl;
    return exit_code(failure.kind);
}

// The quiet and merge_layer options are not passed on; they are used up in this file.
PyramidOptions pyramid_options(const TilesOptions& o) {
    PyramidOptions p;
    p.input = o.input;
    p.input_driver = o.input_driver;
    p.output = o.output;
    p.min_zoom = o.min_zoom;
    p.max_zoom = o.max_zoom;
    p.tolerance_at_zoom0 = o.tolerance_at_zoom0;
    p.normals = o.normals;
    p.outside_height = o.outside_height;
    p.shard = o.shard;
    p.shards = o.shards;
    p.threads = o.threads;
    p.overwrite = o.overwrite;
    p.oversample = o.oversample;
    return p;
}

void print_layer(const WrittenLayer& layer) {
    std::cerr << "optiland: layer.json of " << layer.tiles << " tiles, zooms " << layer.min_zoom << " to "
              << layer.max_zoom << " -> " << layer.path << std::endl;
}

void print_summary(const TilesOptions& options, const PyramidResult& r) {
    std::ostringstream summary;
    summary << "optiland: " << r.tiles_written << " tiles of zooms " << r.min_zoom << " to " << r.max_zoom;
    if (options.shards > 1) summary << " (shard " << options.shard << "/" << options.shards << ")";
    // Tiles left out are the share less those written: a share of 100 with 90 written gives 10.
    summary << ", " << r.share - r.tiles_written << " without heights left out, " << r.triangles << " triangles, "
            << r.plain_bytes << " bytes (" << r.gzip_bytes << " gzip), ";
    // Holds for both the seconds and the rate below; a run timed at 0 s shows a rate of 0.000
    // instead of dividing by zero.
    summary.precision(3);
    summary << std::fixed << r.seconds << " s, "
            << (r.seconds > 0 ? static_cast<double>(r.tiles_written) / r.seconds : 0.0) << " tiles/s on "
            << r.threads << " threads -> " << options.output;
    std::cerr << summary.str() << std::endl;
}

int merge_layer(const TilesOptions& options) {
    const LayerResult merged = merge_pyramid_layer(options.output);
    if (merged.failure) return fail(merged.failure);
    if (!options.quiet) print_layer(*merged.layer);
    return EXIT_OK;
}

int build(const TilesOptions& options) {
    // Each tile's mesh takes its pools' 2 MiB blocks and gives them back a
    // moment later, touching a few pages of each: as huge pages, every block
    // would be cleared whole by the kernel first, which cost more than the
    // tiles themselves once all cores ask for it at once.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    // Declared outside the block so that it outlives the progress line, which is destroyed before
    // the summary or an error is printed.
    PyramidResult result;
    {
        ProgressLine progress(!options.quiet);
        PyramidCallbacks callbacks;
        if (!options.quiet) {
            callbacks.note = [](const std::string& text) { std::cerr << "optiland: " << text << std::endl; };
            // Holds a reference to the local progress line, so it must not be called after this
            // block ends.
            callbacks.progress = [&progress](std::uint64_t done, std::uint64_t total, int threads) {
                if (progress.active())
                    progress.show("refining: " + std::to_string(done) + " of " + std::to_string(total) +
                                  " tiles on " + std::to_string(threads) + " threads");
            };
        }
        result = build_pyramid(pyramid_options(options), callbacks);
    }
    // Tested apart from the failure: a result with both set prints its summary first, then the
    // error, and returns the failure's code.
    if (result.built && !options.quiet) print_summary(options, result);
    if (result.failure) return fail(result.failure);
    if (result.layer && !options.quiet) print_layer(*result.layer);
    return EXIT_OK;
}

} // namespace

int run_tiles(const TilesOptions& options) { return options.merge_layer ? merge_layer(options) : build(options); }
