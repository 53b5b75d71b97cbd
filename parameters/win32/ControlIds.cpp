/*
 * Converts between control names and dialog identifiers by scanning the layout: OutputFileEdit, at
 * index 3, is 1003, while OKButton is 1.
 */
#include "parameters/win32/ControlIds.h"

#include "parameters/FormLayout.h"

namespace {
constexpr int kDefaultButtonId = 1; // IDOK
}

int control_id(std::string_view name) {
    const FormLayout& layout = vrml_form_layout();
    for (std::size_t i = 0; i < layout.controls.size(); ++i) {
        const ControlLayout& c = layout.controls[i];
        if (c.name == name) return c.default_button ? kDefaultButtonId : kFirstControlId + static_cast<int>(i);
    }
    return 0;
}

// An arrows identifier such as 1507 matches no row and gives an empty name.
std::string_view control_name(int id) {
    for (const ControlLayout& c : vrml_form_layout().controls) {
        if (control_id(c.name) == id) return c.name;
    }
    return {};
}
