// A user interface without a display: it plays the answers of a DialogScript
// and writes a transcript of everything shown, one line per event:
//
//   open <control>=<value>          each value the dialog shows when it opens
//   message <text>                  the simple message box
//   box <caption>|<text> -> <ans>   a message box with a choice, and its answer
//   save-dialog -> <path>|cancel    the chooser's answer, before the checks
//   colour-dialog <r g b> -> <r g b>|cancel
//   cursor hourglass|default
//   closed OK|Cancel                how the dialog closed
//   error <what>                    a script that does not fit what happened
//   unused <line>                   a command left over at the end
//
// Line breaks inside a text are written as "\n". A message box whose answer
// the script does not give takes its first button (OK, Yes), noted as
// "(default)" when the box offers a choice; a chooser without an answer is cancelled, and a dialog still
// open when the script ends is closed as with the close box; both are errors.
#pragma once

#include <cstddef>
#include <ostream>

#include "core/UserInterface.h"
#include "parameters/DialogScript.h"

class ScriptedUserInterface final : public UserInterface {
public:
    // Plays `script`; writes the transcript to `transcript`, which must
    // outlive this object.
    ScriptedUserInterface(DialogScript script, std::ostream& transcript);
    ~ScriptedUserInterface() override; // notes the commands left over

    ModalResult show_modal(TVRMLForm& form) override;
    void show_message(std::string_view text) override;
    BoxAnswer message_box(std::string_view text, std::string_view caption, BoxButtons buttons) override;
    std::optional<std::string> choose_save_file(TSaveDialog& dialog) override;
    std::optional<TColor> choose_colour(TColor start) override;
    void set_cursor(ScreenCursor cursor) override;

private:
    const ScriptCommand* next() const;
    void line(const std::string& text);
    void error(const std::string& text);

    DialogScript script_;
    std::size_t at_ = 0;
    std::ostream& out_;
};
