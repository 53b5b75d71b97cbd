// The parameter dialog's layout as data, so that every view builds the same
// window: the form's own settings and one row per control, in the order the
// controls stack from top to bottom.
//
// Positions are left, top within the parent (the form's client area or a
// group box), sizes width x height, all in pixels at 96 dots per inch.
#pragma once

#include <span>
#include <string_view>
#include <vector>

enum class ControlKind { GroupBox, Label, Edit, SpinEdit, Button, Shape };

struct ControlLayout {
    std::string_view name;
    ControlKind kind;
    std::string_view parent; // empty: the form itself
    int left, top, width, height;
    std::string_view text; // caption of a group box, label or button
    int tab_order;         // among the siblings; -1 for controls that take no focus
    bool read_only = false; // edit: not typed into
    bool word_wrap = false; // label: wraps inside its fixed size
    bool default_button = false;
    int modal_result = 0; // button: 1 OK, 2 Cancel
};

struct FormFont {
    std::string_view name;
    int points;
    int height; // in pixels, negative as the platform gives a character height
};

struct FormLayout {
    std::string_view caption;
    int left, top;                   // on the screen, not centred
    int design_width, design_height; // before the form sizes itself to its controls
    bool auto_size;
    FormFont font;
    std::span<const ControlLayout> controls;

    // The row of `name`, or null.
    const ControlLayout* find(std::string_view name) const;

    // The client size when the form sizes itself to its controls: the
    // furthest right and bottom edges of the controls placed on the form.
    int client_width() const;
    int client_height() const;

    // The children of `parent` (empty: the form) in their tab order, those
    // that take no focus after them in table order.
    std::vector<const ControlLayout*> children_in_tab_order(std::string_view parent) const;
};

// The parameter dialog's layout.
const FormLayout& vrml_form_layout();

inline constexpr std::string_view kFunctionText =
    "Generates an optimised polygon surface.  The surface is reduced to the 'best fit' set of triangles for use in "
    "Realtime or Virtual Reality applications.";
