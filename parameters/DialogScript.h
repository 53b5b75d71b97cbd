// A script of the user's answers, for running the export without a display:
// one command per line, blank lines and lines starting with '#' ignored.
//
//   set <control> <text>     type into an edit or spin edit (the rest of the
//                            line, possibly empty, is the text)
//   press <button>           OKButton, CancelButton, Button1, SetBackgroundButton
//   close                    the window's close box
//   save <path>              answer the next save dialog with a name
//   save-cancel              cancel the next save dialog
//   colour <r> <g> <b>       answer the next colour picker (0 to 255 each)
//   colour-cancel            cancel the next colour picker
//   answer ok|cancel|yes|no  answer the next message box that offers a choice
//
// The commands are taken in order by whatever asks next: the dialog takes
// set, press and close; the choosers and message boxes take their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ScriptCommand {
    enum Kind { Set, Press, Close, Save, SaveCancel, Colour, ColourCancel, Answer };
    Kind kind;
    std::string target; // control (Set, Press) or answer word (Answer) or path (Save)
    std::string text;   // Set: the text to type
    std::uint32_t colour = 0; // Colour: 0x00BBGGRR
    int line = 0;             // where it stands in the script, for reports
};

struct DialogScript {
    std::vector<ScriptCommand> commands;

    // The commands of `text`; none, with `error` naming the line, when a
    // line is not a command.
    static std::optional<DialogScript> parse(const std::string& text, std::string& error);
};
