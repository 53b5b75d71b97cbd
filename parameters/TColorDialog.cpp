/*
 * Keeps the low 24 bits of a confirmed colour; cancelling leaves Color unchanged.
 */
#include "parameters/TColorDialog.h"

bool TColorDialog::Execute(UserInterface& ui) {
    const std::optional<TColor> chosen = ui.choose_colour(Color);
    if (!chosen) return false;
    Color = *chosen & 0x00FFFFFFu;
    return true;
}
