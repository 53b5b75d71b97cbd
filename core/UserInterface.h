// What the export needs from the user-interface toolkit: the parameter
// dialog shown modally with its file and colour choosers, message boxes, and
// the screen cursor. A real toolkit draws them; a scripted one plays given
// answers and records what was shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TVRMLForm;
class TSaveDialog;

enum class ModalResult { NoResult = 0, OK = 1, Cancel = 2 };
enum class BoxButtons { OK, OKCancel, YesNo };
enum class BoxAnswer { OK, Cancel, Yes, No };
enum class ScreenCursor { Default = 0, Hourglass = -11 };

// 0x00BBGGRR: red in the lowest byte.
using TColor = std::uint32_t;

class UserInterface {
public:
    virtual ~UserInterface() = default;

    // Shows the form until it closes and returns how it closed. OK closes it
    // only when the form's close check allows; Cancel and the window's close
    // box always close it, with ModalResult::Cancel.
    virtual ModalResult show_modal(TVRMLForm& form) = 0;

    // The simple message box: the text and an OK button.
    virtual void show_message(std::string_view text) = 0;

    // The application's message box with a caption and a choice of buttons.
    virtual BoxAnswer message_box(std::string_view text, std::string_view caption, BoxButtons buttons) = 0;

    // The file-save chooser as the user leaves it: the name typed or picked,
    // before the dialog's own checks (default extension, existing folder,
    // overwrite) unless the chooser makes them itself; none when cancelled.
    // A chooser that offers the dialog's filters sets its FilterIndex to
    // the one chosen.
    virtual std::optional<std::string> choose_save_file(TSaveDialog& dialog) = 0;

    // Whether the chooser itself adds the default extension, refuses a
    // missing folder and asks before an existing file is replaced, as the
    // Windows save dialog does; TSaveDialog then takes its name as it is.
    virtual bool chooser_checks_save_names() const { return false; }

    // The colour picker opened on `start`; none when cancelled.
    virtual std::optional<TColor> choose_colour(TColor start) = 0;

    virtual void set_cursor(ScreenCursor cursor) = 0;
};
