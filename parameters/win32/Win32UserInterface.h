// The user interface drawn with Win32: the parameter dialog as a native
// modal dialog built from FormLayout (the controls created at their pixel
// positions, the dialog font "MS Sans Serif" 8 pt from the template, spin
// edits as edit fields with up-down buddies, the colour swatch drawn by the
// dialog), the system's save dialog (GetSaveFileNameA), which adds the
// default extension and makes the folder and overwrite checks itself, the
// system's colour picker (ChooseColorA), MessageBoxA and the cursors.
//
// For automation every control has the identifier that ControlIds.h derives
// from its name; the OK button answers Enter (IDOK) and nothing answers
// Escape.
#pragma once

#include "core/UserInterface.h"

struct HWND__;

class Win32UserInterface final : public UserInterface {
public:
    ModalResult show_modal(TVRMLForm& form) override;
    void show_message(std::string_view text) override;
    BoxAnswer message_box(std::string_view text, std::string_view caption, BoxButtons buttons) override;
    std::optional<std::string> choose_save_file(TSaveDialog& dialog) override;
    std::optional<TColor> choose_colour(TColor start) override;
    void set_cursor(ScreenCursor cursor) override;
    bool chooser_checks_save_names() const override { return true; }

private:
    // The owner of the choosers and message boxes: the open dialog, else
    // the active window (the host's).
    HWND__* owner() const;

    HWND__* dialog_ = nullptr; // while show_modal runs
};
