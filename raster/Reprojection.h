// A raster's heights on the grid of another CRS: a warped VRT that GDAL's
// warper fills block by block (bilinear) from the raster, so that every
// reader of the tool (held whole, by bands of rows on several threads, by
// windows) reads the reprojected raster as it reads any other file.
#pragma once

#include <memory>
#include <string>

class GDALDataset;

// "none", the word of --to-crs that keeps the raster's own CRS.
inline constexpr const char* kKeepCrs = "none";

// Empty when `crs` (anything GDAL's OGRSpatialReference::SetFromUserInput
// takes, without network access: EPSG:xxxx, WKT, a PROJ string) or "none"
// can be reprojected to, else the problem in a few words: a CRS GDAL does
// not know, or one that is neither projected nor geographic.
std::string target_crs_problem(const std::string& crs);

struct Reprojection {
    // The warped VRT in GDAL's /vsimem/, empty when the raster keeps its
    // CRS. Read it with open_elevation_raster(..., warped = true): its one
    // band is the raster's band, its source the raster's file.
    std::string vrt_path;
    // Removes the VRT from /vsimem/ once the last holder lets it go.
    std::shared_ptr<const std::string> vrt_file;
    std::string from; // the raster's CRS, e.g. "EPSG:4326"
    std::string to;   // the target, e.g. "EPSG:32611 (WGS 84 / UTM zone 11N)"
    // When the mesh stays in degrees (--to-crs none, or a geographic
    // target): a warning line that says so, without "optiland: warning: ".
    std::string warning;
    std::string error; // one line naming the input; nothing else is set then
};

// What --to-crs `to_crs` makes of band `band` of the open `source`, `named`
// naming the input in messages: a raster without a CRS or geotransform
// keeps its units (an error when `to_crs` names a CRS); with `to_crs` empty
// a raster in a geographic CRS goes to the UTM zone of its centre (EPSG
// 326zz north, 327zz south; beyond 84 N and 80 S the polar stereographic
// one, 32661 or 32761) and any other keeps its CRS; "none" keeps it.
// The target grid covers the raster's footprint with square cells of about
// the area the raster's centre cell has there; cells outside the footprint
// and those the raster's nodata reaches have no height (NaN). The grid's
// size is not checked here: it is the reader's to check, as any raster's.
Reprojection reproject_raster(GDALDataset& source, int band, const std::string& to_crs, const std::string& named);
