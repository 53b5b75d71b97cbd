/*
 * Drives the form from a list of commands, with one cursor, at_, shared by the dialog loop and the
 * boxes and choosers it triggers. show_modal() takes a command and applies it to the form; a
 * button's handler may call back into this object, which then takes the commands that follow as
 * its answers. The order of the script must therefore be the order in which the questions come up.
 * A chooser leaves a command that does not fit it in place, so the dialog loop gets to it next.
 */
#include "parameters/ScriptedUserInterface.h"

#include "parameters/FloatText.h"
#include "parameters/TVRMLForm.h"

namespace {

// Dropping '\r' makes "\r\n" and "\n" come out the same, which keeps each event on a single
// transcript line.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out;
}

// Red is the lowest byte and blue the third, so 0x00FF8000 gives "0 128 255". Anything above 24
// bits is left out.
std::string rgb(TColor c) {
    return std::to_string(c & 0xFF) + " " + std::to_string(c >> 8 & 0xFF) + " " + std::to_string(c >> 16 & 0xFF);
}

const char* word(BoxAnswer a) {
    switch (a) {
    case BoxAnswer::OK: return "ok";
    case BoxAnswer::Cancel: return "cancel";
    case BoxAnswer::Yes: return "yes";
    case BoxAnswer::No: return "no";
    }
    return "?";
}

bool offers(BoxButtons buttons, BoxAnswer a) {
    switch (buttons) {
    case BoxButtons::OK: return a == BoxAnswer::OK;
    case BoxButtons::OKCancel: return a == BoxAnswer::OK || a == BoxAnswer::Cancel;
    case BoxButtons::YesNo: return a == BoxAnswer::Yes || a == BoxAnswer::No;
    }
    return false;
}

} // namespace

ScriptedUserInterface::ScriptedUserInterface(DialogScript script, std::ostream& transcript)
    : script_(std::move(script)), out_(transcript) {}

// Runs from the cursor to the end, so a script played in full adds nothing. It still writes to
// out_, which is why the stream has to outlive the object.
ScriptedUserInterface::~ScriptedUserInterface() {
    for (; at_ < script_.commands.size(); ++at_) line("unused line " + std::to_string(script_.commands[at_].line));
}

// Only looks at the command; callers advance at_ themselves once they accept it. The pointer stays
// valid across nested calls because the command list is not changed while it plays.
const ScriptCommand* ScriptedUserInterface::next() const {
    return at_ < script_.commands.size() ? &script_.commands[at_] : nullptr;
}

// std::endl flushes after each event, so the transcript is up to date even if the program stops
// abruptly.
void ScriptedUserInterface::line(const std::string& text) { out_ << text << std::endl; }

void ScriptedUserInterface::error(const std::string& text) { line("error " + text); }

ModalResult ScriptedUserInterface::show_modal(TVRMLForm& form) {
    // The three lookups return null for names of another kind, so group boxes, labels and buttons
    // write no line. The swatch is written as one decimal number, unlike the three parts of the
    // colour-dialog lines.
    for (const ControlLayout& c : form.layout().controls) {
        const std::string name(c.name);
        if (const TEdit* e = form.edit(name)) line("open " + name + "=" + one_line(e->Text));
        if (const TCSpinEdit* s = form.spin_edit(name)) line("open " + name + "=" + std::to_string(s->Value));
        if (const TShape* s = form.shape(name)) line("open " + name + "=" + std::to_string(s->BrushColor));
    }
    for (;;) {
        const ScriptCommand* c = next();
        if (c == nullptr) {
            error("script ended with the dialog open");
            line("closed Cancel");
            return ModalResult::Cancel;
        }
        // Advanced before the command runs, because a click may open a chooser or box that reads
        // its answer from at_.
        ++at_;
        const std::string where = "at line " + std::to_string(c->line) + ": ";
        ModalResult asked = ModalResult::NoResult;
        switch (c->kind) {
        case ScriptCommand::Set:
            if (TEdit* e = form.edit(c->target)) {
                // A user could not type here either, so the field keeps its text and the script
                // goes on.
                if (e->ReadOnly) error(where + c->target + " is read-only");
                else e->Text = c->text;
            } else if (TCSpinEdit* s = form.spin_edit(c->target)) {
                s->Value = spin_value_from_text(c->text);
            } else {
                error(where + "no field " + c->target);
            }
            continue;
        case ScriptCommand::Press:
            if (form.button(c->target) == nullptr) {
                error(where + "no button " + c->target);
                continue;
            }
            asked = form.click(c->target);
            break;
        case ScriptCommand::Close: asked = ModalResult::Cancel; break;
        default: error(where + "the dialog is waiting for the user, not for an answer"); continue;
        }
        // A refused OK stays in the loop: close_query() has already shown its message, and later
        // commands can correct the fields and press OK again.
        if (asked != ModalResult::NoResult && form.close_query(asked)) {
            line(asked == ModalResult::OK ? "closed OK" : "closed Cancel");
            return asked;
        }
    }
}

void ScriptedUserInterface::show_message(std::string_view text) { line("message " + one_line(text)); }

BoxAnswer ScriptedUserInterface::message_box(std::string_view text, std::string_view caption, BoxButtons buttons) {
    // The default stands unless the script gives an answer that this box offers.
    BoxAnswer answer = buttons == BoxButtons::YesNo ? BoxAnswer::Yes : BoxAnswer::OK;
    // A box with only OK needs no answer.
    std::string note = buttons == BoxButtons::OK ? "" : " (default)";
    const ScriptCommand* c = next();
    if (c != nullptr && c->kind == ScriptCommand::Answer) {
        // An answer is used up even when the box does not offer it; otherwise it would be taken
        // for the next box. "no" to an OK/Cancel box logs an error and yields OK with the default
        // note.
        ++at_;
        const BoxAnswer given = c->target == "ok" ? BoxAnswer::OK
                                : c->target == "cancel" ? BoxAnswer::Cancel
                                : c->target == "yes" ? BoxAnswer::Yes
                                                     : BoxAnswer::No;
        if (offers(buttons, given)) {
            answer = given;
            note.clear();
        } else {
            error("at line " + std::to_string(c->line) + ": the box offers no " + c->target);
        }
    }
    line("box " + one_line(caption) + "|" + one_line(text) + " -> " + word(answer) + note);
    return answer;
}

std::optional<std::string> ScriptedUserInterface::choose_save_file(TSaveDialog& /*dialog*/) {
    const ScriptCommand* c = next();
    // The command is not consumed here: with Button1 pressed and OKButton pressed next, the
    // chooser is cancelled and the OK press still runs.
    if (c == nullptr || (c->kind != ScriptCommand::Save && c->kind != ScriptCommand::SaveCancel)) {
        error("the save dialog opened without an answer");
        line("save-dialog -> cancel");
        return std::nullopt;
    }
    ++at_;
    if (c->kind == ScriptCommand::SaveCancel) {
        line("save-dialog -> cancel");
        return std::nullopt;
    }
    line("save-dialog -> " + c->target);
    // Returned as written in the script. TSaveDialog::Execute() may refuse the name and ask again,
    // which takes a further save command.
    return c->target;
}

std::optional<TColor> ScriptedUserInterface::choose_colour(TColor start) {
    const ScriptCommand* c = next();
    // A command of another kind stays for the dialog loop, as with the save chooser.
    if (c == nullptr || (c->kind != ScriptCommand::Colour && c->kind != ScriptCommand::ColourCancel)) {
        error("the colour picker opened without an answer");
        line("colour-dialog " + rgb(start) + " -> cancel");
        return std::nullopt;
    }
    ++at_;
    if (c->kind == ScriptCommand::ColourCancel) {
        line("colour-dialog " + rgb(start) + " -> cancel");
        return std::nullopt;
    }
    line("colour-dialog " + rgb(start) + " -> " + rgb(c->colour));
    return c->colour;
}

void ScriptedUserInterface::set_cursor(ScreenCursor cursor) {
    line(cursor == ScreenCursor::Hourglass ? "cursor hourglass" : "cursor default");
}
