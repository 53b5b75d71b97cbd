/*
 * Holds the dialog's controls as a constant table and answers name, size and tab-order queries by
 * scanning it. Rows are tied to their parents by name alone, so a parent must match a group box's
 * name exactly, or a view walking down from the form never reaches the row. The row pointers
 * handed out for this layout point into static data and stay valid after the call. Row position
 * matters too: control_id() numbers controls by it, so inserting a row shifts the identifiers of
 * those below.
 */
#include "parameters/FormLayout.h"

#include <algorithm>

namespace {

using K = ControlKind;

// clang-format off
constexpr ControlLayout kControls[] = {
    // name                   kind        parent          left top  w    h   text                  tab
    {"GroupBox4",           K::GroupBox, "",              0,   0, 329, 65, "Function",            6},
    {"Label5",              K::Label,    "GroupBox4",     8,  16, 313, 41, kFunctionText,        -1, false, true},
    {"GroupBox3",           K::GroupBox, "",              0,  64, 329, 49, "File",                5},
    {"OutputFileEdit",      K::Edit,     "GroupBox3",     8,  16, 281, 21, "",                    0, true},
    {"Button1",             K::Button,   "GroupBox3",   288,  16,  33, 25, "...",                 1},
    {"GroupBox1",           K::GroupBox, "",              0, 112, 161, 73, "Optimisation",        3},
    {"Tolerance",           K::Label,    "GroupBox1",     8,  20,  48, 13, "Tolerance",          -1},
    {"ToleranceSpinEdit",   K::SpinEdit, "GroupBox1",    64,  16,  65, 22, "",                    1},
    {"Polygons",            K::Label,    "GroupBox1",     8,  43,  43, 13, "Polygons",           -1},
    {"PolygonsSpinEdit",    K::SpinEdit, "GroupBox1",    64,  40,  65, 22, "",                    0},
    {"GroupBox2",           K::GroupBox, "",            168, 112, 161, 73, "Scale",               4},
    {"Label8",              K::Label,    "GroupBox2",    22,  20,  35, 13, "Vertical",           -1},
    {"VertScalingEdit",     K::Edit,     "GroupBox2",    64,  16,  57, 21, "",                    1},
    {"Label9",              K::Label,    "GroupBox2",    10,  43,  47, 13, "Horizontal",         -1},
    {"HorzScalingEdit",     K::Edit,     "GroupBox2",    64,  40,  57, 21, "",                    0},
    {"VRMLGroupBox",        K::GroupBox, "",              0, 184, 329, 89, "VRML Parameters",     2},
    {"VRMLTextureLabel",    K::Label,    "VRMLGroupBox",  8,  19,  59, 13, "Texture map",        -1},
    {"VRMLOverlayFileEdit", K::Edit,     "VRMLGroupBox",120,  16, 201, 21, "",                    0},
    {"SetBackgroundButton", K::Button,   "VRMLGroupBox",  8,  52, 105, 25, "Background Colour",   1},
    {"BackgroundShape",     K::Shape,    "VRMLGroupBox",120,  48, 201, 33, "",                   -1},
    {"OKButton",            K::Button,   "",             72, 280,  75, 25, "OK",                  0, false, false, true, 1},
    {"CancelButton",        K::Button,   "",            184, 280,  75, 25, "Cancel",              1, false, false, false, 2},
};
// clang-format on

const FormLayout kLayout{
    "Polygon Optimization Parameters", 188, 104, 337, 332, true, {"MS Sans Serif", 8, -11}, kControls,
};

} // namespace

const FormLayout& vrml_form_layout() { return kLayout; }

// The match is exact and case-sensitive, and the first row wins, so control names must be unique
// in the table.
const ControlLayout* FormLayout::find(std::string_view name) const {
    for (const ControlLayout& c : controls) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Nested controls are skipped because their left is relative to their group box. With auto_size
// the design width plays no part: the furthest edges are 0 + 329 and 168 + 161, so the result is
// 329, not 337. Without it, the design width is the minimum.
int FormLayout::client_width() const {
    int right = auto_size ? 0 : design_width;
    for (const ControlLayout& c : controls) {
        if (c.parent.empty()) right = std::max(right, c.left + c.width);
    }
    return right;
}

// Works as client_width() does: VRMLGroupBox ends at 184 + 89 = 273 and the buttons at 280 + 25 =
// 305, so the height is 305.
int FormLayout::client_height() const {
    int bottom = auto_size ? 0 : design_height;
    for (const ControlLayout& c : controls) {
        if (c.parent.empty()) bottom = std::max(bottom, c.top + c.height);
    }
    return bottom;
}

std::vector<const ControlLayout*> FormLayout::children_in_tab_order(std::string_view parent) const {
    std::vector<const ControlLayout*> children;
    for (const ControlLayout& c : controls) {
        if (c.parent == parent) children.push_back(&c);
    }
    // The sort must be stable, since controls without focus share one key and have to keep their
    // table order. For GroupBox1 this gives PolygonsSpinEdit (0), ToleranceSpinEdit (1), then
    // Tolerance and Polygons.
    std::stable_sort(children.begin(), children.end(), [](const ControlLayout* a, const ControlLayout* b) {
        // A negative order is replaced by 1048576, which puts it behind real tab orders as long as
        // those stay smaller.
        const int ka = a->tab_order < 0 ? 1 << 20 : a->tab_order;
        const int kb = b->tab_order < 0 ? 1 << 20 : b->tab_order;
        return ka < kb;
    });
    return children;
}
