// The elevation drivers' table (GdalInput.h), which --help lists without GDAL.
#include "raster/GdalInput.h"

// Each row pairs a GDAL driver's short name, spelled as GDAL registers it, with the text shown to
// the user. The bound is written out: an extra row without raising it does not compile, while a
// removed row would leave an empty entry at the end.
const ElevationDriver ELEVATION_DRIVERS[17] = {
    {"GTiff", "GeoTIFF, Cloud Optimized GeoTIFF"},
    {"AAIGrid", "ESRI ASCII grid (.asc)"},
    {"GRASSASCIIGrid", "GRASS ASCII grid"},
    {"GSAG", "Golden Software ASCII grid (.grd)"},
    {"GSBG", "Golden Software binary grid (.grd)"},
    {"GS7BG", "Golden Software 7 binary grid (.grd)"},
    {"SRTMHGT", "SRTM height tile (.hgt)"},
    {"DTED", "DTED elevation (.dt0, .dt1, .dt2)"},
    {"USGSDEM", "USGS ASCII DEM (.dem)"},
    {"BT", "binary terrain (.bt)"},
    {"HFA", "ERDAS Imagine (.img)"},
    {"ENVI", "ENVI labelled raw (.hdr)"},
    {"EHdr", "ESRI labelled raw (.bil, .hdr)"},
    {"netCDF", "netCDF (.nc)"},
    {"VRT", "GDAL virtual raster (.vrt)"},
    {"PNG", "PNG, 16-bit grey too"},
    {"JPEG", "JPEG"},
};
