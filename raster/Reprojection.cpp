#include "raster/Reprojection.h"

#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "raster/GdalInput.h"
#include "raster/GridLimits.h"

namespace {

// The warper's approximation of the transform, line by line within each
// block: at most a hundredth of a cell off. (An eighth, gdalwarp's default,
// moves a height by an eighth of the rise over a cell: more than a tolerance
// of a metre on 30 m cells of a slope of 20 degrees.)
constexpr double kMaxTransformError = 0.01;

// GDAL's messages stay out of stderr while a CRS is parsed: a failure is
// told in one line of the tool's own, with GDAL's last message as detail.
class QuietErrors {
public:
    QuietErrors() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

// A CRS as the user gives it, read without network access.
bool parse_crs(const std::string& text, OGRSpatialReference& srs) {
    const char* const options[] = {"ALLOW_NETWORK_ACCESS=NO", nullptr};
    if (srs.SetFromUserInput(text.c_str(), options) != OGRERR_NONE) return false;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER); // x east, y north, as the meshes have them
    return true;
}

std::string epsg_code(const OGRSpatialReference& srs) {
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr && EQUAL(authority, "EPSG")) return code;
    OGRSpatialReference guess(srs);
    if (guess.AutoIdentifyEPSG() == OGRERR_NONE && guess.GetAuthorityCode(nullptr) != nullptr)
        return guess.GetAuthorityCode(nullptr);
    return {};
}

std::string crs_name(const OGRSpatialReference& srs) {
    const char* name = srs.GetName();
    return name != nullptr && !EQUAL(name, "unknown") ? name : "";
}

// "EPSG:4326", or the CRS's name, or `fallback`.
std::string crs_code(const OGRSpatialReference& srs, const std::string& fallback) {
    if (const std::string code = epsg_code(srs); !code.empty()) return "EPSG:" + code;
    const std::string name = crs_name(srs);
    return name.empty() ? fallback : name;
}

// "EPSG:32611 (WGS 84 / UTM zone 11N)", or as much of it as the CRS has.
std::string crs_title(const OGRSpatialReference& srs, const std::string& fallback) {
    const std::string code = epsg_code(srs), name = crs_name(srs);
    if (code.empty()) return name.empty() ? fallback : name;
    return "EPSG:" + code + (name.empty() ? "" : " (" + name + ")");
}

Reprojection failure(std::string message) {
    Reprojection r;
    r.error = std::move(message);
    return r;
}

// The UTM zone (WGS 84) of the raster's centre, or the polar stereographic
// CRS beyond the zones' latitudes. False when the centre has no longitude
// and latitude.
bool zone_of_centre(GDALDataset& source, const OGRSpatialReference& srs, const double gt[6], OGRSpatialReference& zone) {
    const double cx = 0.5 * source.GetRasterXSize(), cy = 0.5 * source.GetRasterYSize();
    double x = gt[0] + cx * gt[1] + cy * gt[2];
    double y = gt[3] + cx * gt[4] + cy * gt[5];
    std::unique_ptr<OGRSpatialReference> geographic(srs.CloneGeogCS());
    if (geographic == nullptr) return false;
    geographic->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> to_degrees(OGRCreateCoordinateTransformation(&srs, geographic.get()));
    if (to_degrees == nullptr || !to_degrees->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y) ||
        std::fabs(y) > 90.0)
        return false;
    const double lon = x - 360.0 * std::floor((x + 180.0) / 360.0); // -180 .. 180
    int code = 0;
    if (y > 84.0) {
        code = 32661;
    } else if (y < -80.0) {
        code = 32761;
    } else {
        const int number = std::min(60, static_cast<int>(std::floor((lon + 180.0) / 6.0)) + 1);
        code = (y >= 0.0 ? 32600 : 32700) + number;
    }
    if (zone.importFromEPSG(code) != OGRERR_NONE) return false;
    zone.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return true;
}

std::string degrees_warning(const std::string& named, const std::string& crs, bool kept) {
    return "the mesh of " + named + " has x and y in degrees (" + crs + ") and z in height units, which 3D programs " +
           "show stretched" + (kept ? "; leave out --to-crs none for metres (the UTM zone of its centre)"
                                    : "; --to-crs a projected CRS gives metres");
}

struct TransformerDeleter {
    void operator()(void* t) const { GDALDestroyTransformer(t); }
};
struct WarpOptionsDeleter {
    void operator()(GDALWarpOptions* o) const { GDALDestroyWarpOptions(o); }
};
struct XmlDeleter {
    void operator()(CPLXMLNode* n) const { CPLDestroyXMLNode(n); }
};
struct VrtCloser {
    void operator()(GDALDatasetH d) const { GDALClose(d); }
};

// A name in /vsimem/ that no other raster of the process has.
std::string warped_name() {
    static std::atomic<unsigned> made{0};
    return "/vsimem/optiland-warped/" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".vrt";
}

} // namespace

std::string target_crs_problem(const std::string& crs) {
    if (crs == kKeepCrs) return {};
    if (crs.empty()) return "the CRS is empty";
    const QuietErrors quiet;
    OGRSpatialReference srs;
    if (!parse_crs(crs, srs)) return "'" + crs + "' is not a CRS that GDAL knows" + gdal_detail();
    if (!srs.IsProjected() && !srs.IsGeographic())
        return "'" + crs + "' is neither a projected nor a geographic CRS (the mesh needs x and y on a map)";
    return {};
}

Reprojection reproject_raster(GDALDataset& source, int band_number, const std::string& to_crs,
                              const std::string& named) {
    Reprojection r;
    const QuietErrors quiet;
    const OGRSpatialReference* own = source.GetSpatialRef();
    double gt[6];
    const bool placed = source.GetGeoTransform(gt) == CE_None;
    const bool given = !to_crs.empty() && to_crs != kKeepCrs;
    if (own == nullptr || !placed) {
        if (given)
            return failure(named + " has no " + std::string(own == nullptr ? "CRS" : "geotransform") +
                           " to reproject from (--to-crs " + to_crs + "); without --to-crs its mesh keeps its units");
        return r;
    }
    OGRSpatialReference srs(*own);
    r.from = crs_code(srs, "the raster's CRS");
    if (to_crs == kKeepCrs) {
        if (srs.IsGeographic()) r.warning = degrees_warning(named, r.from, true);
        return r;
    }
    OGRSpatialReference target;
    if (given) {
        if (!parse_crs(to_crs, target)) return failure("--to-crs: '" + to_crs + "' is not a CRS that GDAL knows");
    } else {
        if (!srs.IsGeographic()) return r; // a projected raster is meshed in its own CRS
        if (!zone_of_centre(source, srs, gt, target))
            return failure(named + ": its centre has no longitude and latitude in its CRS " + r.from +
                           ", so no UTM zone to reproject it to; --to-crs chooses a CRS, --to-crs none keeps it");
    }
    if (target.IsSame(&srs)) return r;
    const std::string to_title = crs_title(target, to_crs);
    const std::string reprojecting = named + " cannot be reprojected from " + r.from + " to " + to_title;

    char* wkt = nullptr;
    const char* const wkt2[] = {"FORMAT=WKT2_2018", nullptr};
    if (target.exportToWkt(&wkt, wkt2) != OGRERR_NONE || wkt == nullptr) {
        CPLFree(wkt);
        return failure(reprojecting + gdal_detail());
    }
    const std::string target_wkt = wkt;
    CPLFree(wkt);
    const std::string dst_srs = "DST_SRS=" + target_wkt;
    const char* const transformer_options[] = {dst_srs.c_str(), nullptr};
    std::unique_ptr<void, TransformerDeleter> transformer(
        GDALCreateGenImgProjTransformer2(&source, nullptr, const_cast<char**>(transformer_options)));
    if (transformer == nullptr) return failure(reprojecting + gdal_detail());

    // The raster's centre cell on the target's map (no target grid yet: the
    // transformer gives map coordinates), for the size of the target's cells.
    const double cx = std::floor(0.5 * source.GetRasterXSize()), cy = std::floor(0.5 * source.GetRasterYSize());
    double xs[3] = {cx, cx + 1.0, cx}, ys[3] = {cy, cy, cy + 1.0}, zs[3] = {0.0, 0.0, 0.0};
    int ok[3] = {0, 0, 0};
    GDALGenImgProjTransform(transformer.get(), FALSE, 3, xs, ys, zs, ok);
    const double area = std::fabs((xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]));
    const double cell = std::sqrt(area);
    if (!ok[0] || !ok[1] || !ok[2] || !std::isfinite(cell) || !(cell > 0.0))
        return failure(reprojecting + ": its centre cell has no place in the target CRS");

    // The footprint's extent on the target's map, from GDAL's sampling of
    // the raster's edges.
    double suggested[6];
    double extent[4];
    int suggested_width = 0, suggested_height = 0;
    if (GDALSuggestedWarpOutput2(&source, GDALGenImgProjTransform, transformer.get(), suggested, &suggested_width,
                                 &suggested_height, extent, 0) != CE_None)
        return failure(reprojecting + gdal_detail());
    const double columns = std::ceil((extent[2] - extent[0]) / cell - 1e-9);
    const double rows = std::ceil((extent[3] - extent[1]) / cell - 1e-9);
    if (!(columns >= 1.0 && rows >= 1.0 && columns <= std::numeric_limits<int>::max() &&
          rows <= std::numeric_limits<int>::max()))
        return failure(reprojecting + ": its footprint there spans " + std::to_string(columns) + " x " +
                       std::to_string(rows) + " cells of " + std::to_string(cell) +
                       " units; --to-crs a CRS that suits the raster's area");
    if (const std::string problem = grid_size_problem(static_cast<std::int64_t>(columns), static_cast<std::int64_t>(rows));
        !problem.empty())
        return failure(reprojecting + ": its grid there, " + problem);
    double target_gt[6] = {extent[0], cell, 0.0, extent[3], 0.0, -cell};
    GDALSetGenImgProjTransformerDstGeoTransform(transformer.get(), target_gt);
    void* approximate = GDALCreateApproxTransformer(GDALGenImgProjTransform, transformer.release(), kMaxTransformError);
    GDALApproxTransformerOwnsSubtransformer(approximate, TRUE);
    std::unique_ptr<void, TransformerDeleter> owned_transform(approximate);

    // Heights interpolated from the raster's own values (scale and offset
    // stay the band's), in floats of the raster's precision; NaN where the
    // raster has none or does not reach.
    GDALRasterBand& band = *source.GetRasterBand(band_number);
    const GDALDataType stored = band.GetRasterDataType();
    const bool wide = stored == GDT_Float64 || stored == GDT_Int32 || stored == GDT_UInt32 ||
                      GDALGetDataTypeSizeBytes(stored) > 4;
    std::unique_ptr<GDALWarpOptions, WarpOptionsDeleter> warp(GDALCreateWarpOptions());
    warp->hSrcDS = &source;
    warp->eResampleAlg = GRA_Bilinear;
    warp->eWorkingDataType = wide ? GDT_Float64 : GDT_Float32;
    warp->nBandCount = 1;
    warp->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
    warp->panSrcBands[0] = band_number;
    warp->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
    warp->panDstBands[0] = 1;
    int has_nodata = 0;
    const double nodata = band.GetNoDataValue(&has_nodata);
    if (has_nodata) {
        warp->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
        warp->padfSrcNoDataReal[0] = nodata;
    }
    warp->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
    warp->padfDstNoDataReal[0] = std::numeric_limits<double>::quiet_NaN();
    warp->papszWarpOptions = CSLSetNameValue(warp->papszWarpOptions, "INIT_DEST", "NO_DATA");
    // The bilinear height at each cell's centre, of the four cells around
    // it: where a target cell is wider than the raster's (a degree of
    // longitude is shorter than one of latitude) the warper would otherwise
    // widen its kernel and smooth the heights over more cells.
    warp->papszWarpOptions = CSLSetNameValue(warp->papszWarpOptions, "XSCALE", "1");
    warp->papszWarpOptions = CSLSetNameValue(warp->papszWarpOptions, "YSCALE", "1");
    warp->pfnTransformer = GDALApproxTransform;
    warp->pTransformerArg = owned_transform.get();
    // The VRT owns the transformer from here on (one that fails to be made
    // may have taken it too: it is left alone rather than freed twice).
    std::unique_ptr<void, VrtCloser> vrt(GDALCreateWarpedVRT(&source, static_cast<int>(columns),
                                                             static_cast<int>(rows), target_gt, warp.get()));
    owned_transform.release();
    if (vrt == nullptr) return failure(reprojecting + gdal_detail());
    GDALRasterBandH warped_band = GDALGetRasterBand(vrt.get(), 1);
    if (GDALSetProjection(vrt.get(), target_wkt.c_str()) != CE_None ||
        GDALSetRasterNoDataValue(warped_band, std::numeric_limits<double>::quiet_NaN()) != CE_None)
        return failure(reprojecting + gdal_detail());

    // The VRT as a file that every reader opens as it opens any raster.
    // Its source named as the input is (relative to the working folder, or
    // a path of GDAL's virtual file systems), not relative to the VRT.
    char** xml = GDALGetMetadata(vrt.get(), "xml:VRT");
    if (xml == nullptr || xml[0] == nullptr) return failure(reprojecting + gdal_detail());
    std::unique_ptr<CPLXMLNode, XmlDeleter> tree(CPLParseXMLString(xml[0]));
    CPLXMLNode* named_source =
        tree == nullptr ? nullptr : CPLGetXMLNode(tree.get(), "=VRTDataset.GDALWarpOptions.SourceDataset");
    if (named_source == nullptr) return failure(reprojecting + ": GDAL's warped raster names no source");
    for (CPLXMLNode* part = named_source->psChild; part != nullptr; part = part->psNext) {
        const bool relative = part->eType == CXT_Attribute && EQUAL(part->pszValue, "relativeToVRT");
        CPLXMLNode* text = relative ? part->psChild : part->eType == CXT_Text ? part : nullptr;
        if (text == nullptr || text->eType != CXT_Text) continue;
        CPLFree(text->pszValue);
        text->pszValue = CPLStrdup(relative ? "0" : source.GetDescription());
    }
    char* serialized = CPLSerializeXMLTree(tree.get());
    if (serialized == nullptr) return failure(reprojecting + gdal_detail());
    const std::string text = serialized;
    CPLFree(serialized);
    const std::string path = warped_name();
    VSILFILE* file = VSIFOpenL(path.c_str(), "wb");
    if (file == nullptr) return failure(reprojecting + gdal_detail());
    const bool written = VSIFWriteL(text.data(), 1, text.size(), file) == text.size();
    if (VSIFCloseL(file) != 0 || !written) {
        VSIUnlink(path.c_str());
        return failure(reprojecting + gdal_detail());
    }
    r.vrt_file = std::shared_ptr<const std::string>(new std::string(path), [](const std::string* p) {
        VSIUnlink(p->c_str());
        delete p;
    });
    r.vrt_path = path;
    r.to = to_title;
    if (target.IsGeographic()) r.warning = degrees_warning(named, crs_code(target, to_crs), false);
    return r;
}
