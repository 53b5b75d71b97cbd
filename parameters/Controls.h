// The state of the dialog's controls, apart from how any toolkit draws them.
// Where each control sits, and its fixed texts, are in FormLayout; a view
// copies these values into its widgets when the form opens or a handler has
// run, and back before a handler or the close check reads them.
#pragma once

#include <string>

#include "core/UserInterface.h"

struct TEdit {
    std::string Text;
    bool ReadOnly = false; // changed only by the program, not typed into
};

// A whole number with up and down arrows, step 1, no bounds.
struct TCSpinEdit {
    int Value = 0;
};

struct TLabel {
    std::string Caption;
};

struct TGroupBox {
    std::string Caption;
};

struct TButton {
    std::string Caption;
    ModalResult modal_result = ModalResult::NoResult; // closes the form when not None
    bool Default = false;                         // answers the Enter key
};

enum class ShapeKind { Rectangle, RoundRect };

struct TShape {
    ShapeKind Shape = ShapeKind::Rectangle;
    TColor BrushColor = 0x00FFFFFF; // fill
};
