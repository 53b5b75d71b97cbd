// Drives the plug-in's real dialog from a second thread, as a user would,
// by a script of commands, one per line (blank lines and lines starting
// with '#' ignored):
//
//   set <control> <text>       put the text into an edit or spin edit (WM_SETTEXT)
//   type <control> <text>      type the text at its end, key by key (WM_CHAR)
//   paste <control> <text>     put the text on the clipboard and paste it at
//                              the field's end (WM_PASTE)
//   spin <control> up|down     one step of a spin edit's arrows (arrow key)
//   key <control> enter|escape focus the field and press the key, through
//                              the dialog's own message loop
//   press <button>             click a button (BM_CLICK)
//   close                      the window's close box (WM_CLOSE)
//   show <control>             print the control's text: "value <control>=<text>"
//   layout                     print the dialog's place and size, font, each
//                              control's box in the client area and text, the
//                              tab order and the default button ("layout ..." lines)
//   answer ok|cancel|yes|no    the next message box: print, then answer it
//   save <path>                the next save dialog: type the name, press Save
//   save-cancel                the next save dialog: cancel it
//   colour <r> <g> <b>         the next colour picker: set the colour, OK
//   colour-cancel              the next colour picker: cancel it
//   wait-file <path>           wait until the file exists
//
// Controls and buttons go by their names in the form (OKButton,
// VertScalingEdit, ...). Every command waits for what it acts on, at most
// the wait limit; a dialog command also waits until the previous click has
// been handled and no message box or chooser is open over the dialog.
//
// What the driver sees goes to standard output, one line each:
//   open <control>=<value>        each field and the swatch's drawn colour
//                                 (0x00BBGGRR, decimal) when a dialog opens
//   open-pointer set|null         the DLL's exported dialog pointer then
//   box <caption>|<text> -> <answer>
//   save-dialog -> <path>|cancel
//   colour-dialog <r g b> -> <r g b>|cancel   (the colour it opened on first)
//   closed                        the dialog went after a click or close
//   error <what>                  the script did not fit what happened
// After an error the driver closes whatever is open and ignores the rest of
// the script; a dialog that opens when the script has ended is an error too.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

// Writes one line to standard output at once (both threads report).
void report_line(const std::string& line);

struct DriverCommand {
    std::string verb;
    std::vector<std::string> words; // after the verb, split at blanks
    std::string rest;               // after the verb and one more word: the text of set/type
    int line = 0;
};

class DialogDriver {
public:
    // The commands of the script file; none, with `error` set, when a line
    // is not a command.
    static std::optional<std::vector<DriverCommand>> read_script(const std::string& path, std::string& error);

    // `dialog_pointer`: the DLL's data export _VRMLForm.
    DialogDriver(std::vector<DriverCommand> commands, DWORD gui_thread, DWORD wait_limit_ms,
                 void* const volatile* dialog_pointer);
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    bool start();
    // Called when the exports are over: the driver stops watching. True when
    // the script ran without error.
    bool finish();

private:
    static DWORD WINAPI thread_main(void* self);
    void run();
    bool execute(const DriverCommand& c);
    void report_layout(HWND dialog);
    void watch_until_done();

    HWND wait_for_dialog(const DriverCommand& c);
    HWND wait_for(const char* what, bool (*matches)(HWND));
    bool wait_gone(HWND window, const char* what);
    bool press_in_background(HWND target, UINT message);
    bool click_pending() const;
    void note_dialog(HWND dialog);
    void note_closed();
    HWND control(HWND dialog, const DriverCommand& c);

    void error(const std::string& what);

    std::vector<DriverCommand> commands_;
    DWORD gui_thread_;
    DWORD wait_limit_ms_;
    void* const volatile* dialog_pointer_;
    HANDLE thread_ = nullptr;
    HANDLE click_ = nullptr;      // the thread that sends the last click
    HWND dialog_ = nullptr;       // the dialog seen last, while it is open
    volatile LONG done_ = 0;      // the exports are over
    bool failed_ = false;
};
