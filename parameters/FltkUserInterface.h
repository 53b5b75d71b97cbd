// The user interface drawn with FLTK 1.3: the parameter dialog as a real
// window built from FormLayout, FLTK's own file chooser (not the GTK one,
// whose modal loop stops FLTK's timeouts) with only the form's filters,
// FLTK's colour picker and message
// boxes, and the cursors: the hourglass over the host's windows and where
// the dialog was, while the export works.
//
// For automation (tests, screenshots) every widget can be found by its
// label: buttons, group boxes and labels by their text, edits, spin edits
// (their input field) and the colour swatch by the control's name, which
// they carry as a label that is not drawn. The swatch's color() is the
// background colour.
#pragma once

#include "core/UserInterface.h"

class FltkUserInterface final : public UserInterface {
public:
    FltkUserInterface() = default;
    FltkUserInterface(const FltkUserInterface&) = delete;
    FltkUserInterface& operator=(const FltkUserInterface&) = delete;
    ~FltkUserInterface() override;

    ModalResult show_modal(TVRMLForm& form) override;
    void show_message(std::string_view text) override;
    BoxAnswer message_box(std::string_view text, std::string_view caption, BoxButtons buttons) override;
    std::optional<std::string> choose_save_file(TSaveDialog& dialog) override;
    std::optional<TColor> choose_colour(TColor start) override;
    void set_cursor(ScreenCursor cursor) override;

    // Whether a display can be opened (FLTK would end the process without one).
    static bool display_available();

private:
    void end_busy_area();

    struct Area {
        int x, y, w, h;
    };
    Area dialog_area_{0, 0, 0, 0}; // where the dialog was when it closed
    // The window that shows the hourglass there while the work runs, and
    // its cursor (X11 identifiers; 0 when none).
    unsigned long busy_window_ = 0;
    unsigned long busy_cursor_ = 0;
};
