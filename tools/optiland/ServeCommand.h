// optiland serve: terrain tiles over HTTP from a raster, each made on
// request with the bytes `optiland tiles` writes for it (serve/,
// tiles/TileSource.h), or from a pyramid's folder. The command line, the
// lines on stderr, the signals that stop the server and the exit codes.
// Built into the GDAL module (GdalModule.h); the tool's run_serve_command
// hands the command line over to it.
#pragma once

// argv[0] is "serve". Returns the exit code (Options.h): 0 after SIGTERM
// or SIGINT once the requests in flight are answered.
int run_serve_command(int argc, const char* const* argv);
