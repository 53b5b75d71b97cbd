// The colour picker of the form.
#pragma once

#include "core/UserInterface.h"

class TColorDialog {
public:
    TColor Color = 0; // the starting colour, and the chosen one after Execute
    bool Ctl3D = true;

    // Opens the picker on Color; true, with Color set, when the user confirms.
    bool Execute(UserInterface& ui);
};
