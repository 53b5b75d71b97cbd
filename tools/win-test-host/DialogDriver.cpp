/*
 * Plays a script of commands against the dialogs of one GUI thread, from a thread of its own, and
 * writes what it sees to standard output as single lines. read_script turns the text into
 * commands, start launches the thread, and run executes them in order until one returns false. The
 * windows belong to another thread, so they are found by polling and matched by class, caption or
 * control number, with a deadline on the waits inside a command. Presses go through a further
 * thread, because a handler that opens a nested dialog does not return until that dialog is
 * answered. After the script, watch_until_done closes whatever is still open until finish sets
 * done_ and collects the result.
 */
#include "DialogDriver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "parameters/FormLayout.h"
#include "parameters/win32/ControlIds.h"

namespace {

constexpr const char* kFormCaption = "Polygon Optimization Parameters";
// Controls of the system's dialogs that tell them apart.
constexpr int kMessageText = 0xFFFF;     // the text of a message box
constexpr int kFileNameEdit = 0x480;     // edt1 of the save dialog
constexpr int kFileNameCombo = 0x47C;    // cmb13, its name box in the explorer style
constexpr int kColourRed = 706;          // the colour picker's red, green and blue fields
constexpr DWORD kSendLimitMs = 5000;     // for one message sent to the dialog's thread

// The first call initialises the lock, exactly once even when two threads arrive together, because
// a function's static is set up under the language's own guard. It is not deleted here, so reports
// can use it until the process ends.
CRITICAL_SECTION* output_lock() {
    static CRITICAL_SECTION lock;
    static const bool ready = [] {
        InitializeCriticalSection(&lock);
        return true;
    }();
    (void)ready;
    return &lock;
}

// Keeps a report on one line: a line feed becomes a backslash and an n, and a carriage return is
// dropped, so "a", CR, LF, "b" gives a\nb.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out;
}

// A message to the dialog's thread that gives up rather than hang the
// driver when that thread does not answer.
bool send(HWND window, UINT message, WPARAM w, LPARAM l, LRESULT* result = nullptr) {
    DWORD_PTR r = 0;
    const bool ok = SendMessageTimeoutA(window, message, w, l, SMTO_NORMAL, kSendLimitMs, &r) != 0;
    // Written after a failure too, so a caller has to look at the returned bool before it trusts
    // the result.
    if (result != nullptr) *result = static_cast<LRESULT>(r);
    return ok;
}

// Asks for the length, then for the text. Empty for a null window or a thread that does not answer
// in time, which a caller cannot tell from an empty field.
std::string text_of(HWND window) {
    LRESULT length = 0;
    if (window == nullptr || !send(window, WM_GETTEXTLENGTH, 0, 0, &length)) return {};
    // One more than the length because WM_GETTEXT counts the terminator in the buffer size but not
    // in its answer: "abc" has length 3, needs 4 bytes and returns 3, which the resize below cuts
    // back to.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    LRESULT got = 0;
    if (!send(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), &got)) return {};
    text.resize(static_cast<std::size_t>(got));
    return text;
}

// A window's caption without a message to its thread, which may be busy.
std::string caption_of(HWND window) {
    WCHAR wide[512] = {};
    const int n = InternalGetWindowText(window, wide, 512);
    std::string text;
    // Characters outside ASCII become '?', so a caption compares and prints the same whatever the
    // code page.
    for (int i = 0; i < n; ++i) text += wide[i] < 128 ? static_cast<char>(wide[i]) : '?';
    return text;
}

// #32770 is the window class the system gives its dialogs, message boxes included. A hidden dialog
// does not count, so one that is hidden but not yet destroyed is already treated as closed.
bool is_dialog(HWND w) {
    char name[32] = {};
    GetClassNameA(w, name, sizeof name);
    return std::string(name) == "#32770" && IsWindowVisible(w);
}

bool is_form(HWND w) { return is_dialog(w) && caption_of(w) == kFormCaption; }
bool is_save_dialog(HWND w) {
    return is_dialog(w) && (GetDlgItem(w, kFileNameEdit) != nullptr || GetDlgItem(w, kFileNameCombo) != nullptr);
}
bool is_colour_dialog(HWND w) { return is_dialog(w) && GetDlgItem(w, kColourRed) != nullptr; }
// Told apart partly by exclusion: another dialog may also have a control with the static text's
// number, so the three other kinds are ruled out first. A new kind of dialog needs its own test
// here.
bool is_message_box(HWND w) {
    return is_dialog(w) && GetDlgItem(w, kMessageText) != nullptr && !is_save_dialog(w) && !is_colour_dialog(w) &&
           !is_form(w);
}
// The dialogs that can stand over the form. While one is up, wait_for_dialog does not hand the
// form to a command.
bool is_nested(HWND w) { return is_message_box(w) || is_save_dialog(w) || is_colour_dialog(w); }

// Carries the test in and the window out through the single LPARAM that the enumeration passes to
// its callback.
struct Search {
    bool (*matches)(HWND);
    HWND found;
};

BOOL CALLBACK search_one(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<Search*>(p);
    // TRUE goes on to the next window and FALSE stops, so the first match is the one kept.
    if (!s->matches(w)) return TRUE;
    s->found = w;
    return FALSE;
}

// A top-level window of the dialog's thread that matches, or null.
HWND find_window(DWORD thread, bool (*matches)(HWND)) {
    Search s{matches, nullptr};
    EnumThreadWindows(thread, search_one, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The position of `window` in the client area of `dialog`.
RECT client_rect_of(HWND dialog, HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    // From screen to client coordinates (null stands for the screen). The rectangle is passed as
    // two points, its top left and bottom right corners.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

BOOL CALLBACK search_name_field(HWND w, LPARAM p) {
    char name[16] = {};
    GetClassNameA(w, name, sizeof name);
    const int id = GetDlgCtrlID(w);
    // The number alone is not enough, since the name box around the edit carries kFileNameCombo as
    // well. The class name picks the edit that takes the text.
    if (std::string(name) != "Edit" || (id != kFileNameEdit && id != kFileNameCombo)) return TRUE;
    *reinterpret_cast<HWND*>(p) = w;
    return FALSE;
}

// The save dialog's file name field: edt1, or the edit inside the name box
// (cmb13, itself inside a ComboBoxEx) of the explorer style.
HWND file_name_field(HWND chooser) {
    HWND field = nullptr;
    EnumChildWindows(chooser, search_name_field, reinterpret_cast<LPARAM>(&field));
    return field;
}

bool put_on_clipboard(const std::string& text) {
    // The clipboard takes movable global memory, and CF_TEXT ends at a zero byte, hence the extra
    // one.
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (data == nullptr) return false;
    if (void* p = GlobalLock(data)) {
        std::memcpy(p, text.c_str(), text.size() + 1);
        GlobalUnlock(data);
    }
    if (!OpenClipboard(nullptr)) {
        GlobalFree(data);
        return false;
    }
    EmptyClipboard();
    const bool put = SetClipboardData(CF_TEXT, data) != nullptr;
    CloseClipboard();
    // Once SetClipboardData succeeds the system owns the block and it must not be freed here. On
    // failure it still belongs to this function.
    if (!put) GlobalFree(data);
    return put;
}

// Allocated by press_in_background and deleted by the thread that sends the message, since the
// caller has moved on by then.
struct ClickRequest {
    HWND target;
    UINT message;
};

DWORD WINAPI send_click(void* p) {
    const auto* request = static_cast<ClickRequest*>(p);
    // Returns when the handler has run, also through a nested message box or
    // chooser that the driver answers meanwhile.
    SendMessageA(request->target, request->message, 0, 0);
    delete request;
    return 0;
}

// Splits at runs of white space, so repeated spaces give no empty words.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Words each command takes after its verb (-1: any, the rest of the line).
const std::map<std::string, int>& arity() {
    static const std::map<std::string, int> table{
        {"set", -1},   {"type", -1},       {"paste", -1}, {"spin", 2},   {"key", 2},           {"press", 1},
        {"close", 0},  {"show", 1},        {"layout", 0}, {"answer", 1},        {"save", -1},
        {"save-cancel", 0}, {"colour", 3}, {"colour-cancel", 0}, {"wait-file", -1},
    };
    return table;
}

} // namespace

// The text and its line feed go out under one lock, so lines from different threads do not mix.
// The flush lets a reader at the other end of a pipe see each line at once.
void report_line(const std::string& line) {
    EnterCriticalSection(output_lock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    LeaveCriticalSection(output_lock());
}

// Checks the whole script before any of it runs: the first line that does not fit gives nullopt
// and a message with its number, and no commands are returned.
std::optional<std::vector<DriverCommand>> DialogDriver::read_script(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the script " + path;
        return std::nullopt;
    }
    std::vector<DriverCommand> commands;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // The file is read in binary, so the carriage return of a Windows line end is still there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos || line[line.find_first_not_of(' ')] == '#') continue;
        DriverCommand c;
        c.line = number;
        // The verb starts in the first column. An indented command gets an empty verb, which is
        // not in the table, and is refused.
        const std::size_t space = line.find(' ');
        c.verb = line.substr(0, space);
        const std::string after = space == std::string::npos ? "" : line.substr(space + 1);
        c.words = split(after);
        const auto known = arity().find(c.verb);
        // Three rules: set, type and paste need a control name but may have no text; save and
        // wait-file need something after the verb; the others need the exact count. "colour 255 0
        // 10" has three words and fits, while "press" alone has none and does not.
        const bool fits = known != arity().end() &&
                          (known->second < 0 ? (c.verb == "set" || c.verb == "type" || c.verb == "paste" ? !c.words.empty() : !after.empty())
                                             : static_cast<int>(c.words.size()) == known->second);
        if (!fits) {
            error = path + ": line " + std::to_string(number) + " is not a command: " + line;
            return std::nullopt;
        }
        if (c.verb == "set" || c.verb == "type" || c.verb == "paste") {
            // The text is taken from the raw line rather than the words, so its inner spaces
            // survive: "set Name a  b" gives the rest "a  b" with both spaces. It starts after the
            // first space in `after`, so one single space must stand between verb and name.
            const std::size_t text = after.find(' ');
            c.rest = text == std::string::npos ? "" : after.substr(text + 1);
        } else {
            c.rest = after;
        }
        commands.push_back(std::move(c));
    }
    return commands;
}

// Only stores its arguments; nothing runs before start. The dialog pointer is read through each
// time a dialog is noted, so it must not be null and what it points to must outlive the thread.
DialogDriver::DialogDriver(std::vector<DriverCommand> commands, DWORD gui_thread, DWORD wait_limit_ms,
                           void* const volatile* dialog_pointer)
    : commands_(std::move(commands)), gui_thread_(gui_thread), wait_limit_ms_(wait_limit_ms),
      dialog_pointer_(dialog_pointer) {}

// The thread works on this object, so it has to stay alive until finish has returned.
bool DialogDriver::start() {
    thread_ = CreateThread(nullptr, 0, thread_main, this, 0, nullptr);
    return thread_ != nullptr;
}

// Sets the flag, waits for the thread, and is true when no error was reported. The flag is looked
// at only in watch_until_done, so a command still running is not cut short; it ends by itself or
// at its own deadline.
bool DialogDriver::finish() {
    InterlockedExchange(&done_, 1);
    if (thread_ != nullptr) {
        if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0) error("the driver did not stop");
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return !failed_;
}

DWORD WINAPI DialogDriver::thread_main(void* self) {
    static_cast<DialogDriver*>(self)->run();
    return 0;
}

void DialogDriver::run() {
    for (const DriverCommand& c : commands_) {
        if (!execute(c)) break;
    }
    // Runs after a failed command too. Otherwise a dialog left open would keep the GUI thread in
    // its modal loop.
    watch_until_done();
}

// The failure sticks: later commands do not clear it, and finish returns it.
void DialogDriver::error(const std::string& what) {
    failed_ = true;
    report_line("error " + what);
}

// A wait of zero only asks whether the thread is still running. While it is, the handler of the
// last press has not returned, perhaps because a nested dialog is up.
bool DialogDriver::click_pending() const { return click_ != nullptr && WaitForSingleObject(click_, 0) == WAIT_TIMEOUT; }

// Returns at once, without waiting for the handler, so the script's next command can answer a box
// that the press opens. True means the thread was started, not that the press has had its effect.
bool DialogDriver::press_in_background(HWND target, UINT message) {
    // Closing the handle does not stop a thread. The callers get here with no press pending, so
    // the earlier one has already ended.
    if (click_ != nullptr) CloseHandle(click_);
    click_ = CreateThread(nullptr, 0, send_click, new ClickRequest{target, message}, 0, nullptr);
    return click_ != nullptr;
}

void DialogDriver::note_closed() {
    dialog_ = nullptr;
    report_line("closed");
}

// Reports the starting values of a dialog that has just come up. Callers compare with dialog_
// first, so the same window is not reported again.
void DialogDriver::note_dialog(HWND dialog) {
    dialog_ = dialog;
    report_line(std::string("open-pointer ") + (*dialog_pointer_ != nullptr ? "set" : "null"));
    for (const ControlLayout& c : vrml_form_layout().controls) {
        const std::string name(c.name);
        HWND w = GetDlgItem(dialog, control_id(c.name));
        if (c.kind == ControlKind::Edit || c.kind == ControlKind::SpinEdit) {
            report_line("open " + name + "=" + one_line(text_of(w)));
        } else if (c.kind == ControlKind::Shape) {
            // The colour as drawn, from the middle of the swatch.
            RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            RECT r{};
            GetClientRect(w, &r);
            HDC dc = GetDC(w);
            const COLORREF colour = GetPixel(dc, r.right / 2, r.bottom / 2);
            ReleaseDC(w, dc);
            // The number is a COLORREF in decimal, with red in the lowest byte: pure red prints
            // 255, pure green 65280 and pure blue 16711680.
            report_line("open " + name + "=" + std::to_string(colour));
        }
    }
}

HWND DialogDriver::wait_for(const char* what, bool (*matches)(HWND)) {
    const ULONGLONG deadline = GetTickCount64() + wait_limit_ms_;
    for (;;) {
        // Looks before it checks the time, so a window that is already there is found even with a
        // limit of zero.
        if (HWND w = find_window(gui_thread_, matches)) return w;
        if (GetTickCount64() > deadline) {
            error(std::string("gave up waiting for ") + what);
            return nullptr;
        }
        Sleep(10);
    }
}

// Returns the form once it can take input: the last press has been handled, the form is visible
// and enabled, and no nested dialog is up. On the way it reports dialogs that closed or opened.
HWND DialogDriver::wait_for_dialog(const DriverCommand& c) {
    const ULONGLONG deadline = GetTickCount64() + wait_limit_ms_;
    for (;;) {
        if (!click_pending()) {
            // Before the search, so that when one dialog gives way to another "closed" is printed
            // ahead of the new one's "open" lines.
            if (dialog_ != nullptr && (!IsWindow(dialog_) || !IsWindowVisible(dialog_))) note_closed();
            HWND d = find_window(gui_thread_, is_form);
            if (d != nullptr && IsWindowEnabled(d) && find_window(gui_thread_, is_nested) == nullptr) {
                if (d != dialog_) note_dialog(d);
                return d;
            }
        }
        if (GetTickCount64() > deadline) {
            error("at line " + std::to_string(c.line) + ": gave up waiting for the dialog (" + c.verb + ")");
            return nullptr;
        }
        Sleep(10);
    }
}

// Commands that close a window wait here, so the next command's search cannot find the same window
// again while it is on its way out.
bool DialogDriver::wait_gone(HWND window, const char* what) {
    const ULONGLONG deadline = GetTickCount64() + wait_limit_ms_;
    while (IsWindow(window) && IsWindowVisible(window)) {
        if (GetTickCount64() > deadline) {
            error(std::string(what) + " did not close");
            return false;
        }
        Sleep(10);
    }
    return true;
}

HWND DialogDriver::control(HWND dialog, const DriverCommand& c) {
    const int id = control_id(c.words.at(0));
    // control_id gives 0 for a name without a control, and a lookup is then skipped.
    HWND w = id != 0 ? GetDlgItem(dialog, id) : nullptr;
    if (w == nullptr) error("at line " + std::to_string(c.line) + ": no control " + c.words.at(0));
    return w;
}

void DialogDriver::report_layout(HWND dialog) {
    RECT w{};
    GetWindowRect(dialog, &w);
    RECT client{};
    GetClientRect(dialog, &client);
    report_line("layout window " + std::to_string(w.left) + " " + std::to_string(w.top) + " " +
                std::to_string(w.right - w.left) + " " + std::to_string(w.bottom - w.top));
    report_line("layout client " + std::to_string(client.right) + " " + std::to_string(client.bottom));
    LRESULT font = 0;
    send(dialog, WM_GETFONT, 0, 0, &font);
    LOGFONTA face{};
    GetObjectA(reinterpret_cast<HFONT>(font), sizeof face, &face);
    report_line("layout font " + std::string(face.lfFaceName) + " " + std::to_string(face.lfHeight));
    std::string other_fonts;
    for (const ControlLayout& k : vrml_form_layout().controls) {
        HWND w2 = GetDlgItem(dialog, control_id(k.name));
        RECT r = client_rect_of(dialog, w2);
        if (k.kind == ControlKind::SpinEdit) {
            // A spin field is two windows, the edit and its arrows, reported as one rectangle: an
            // edit from 10 to 50 and arrows from 50 to 66 give a width of 56.
            const RECT arrows = client_rect_of(dialog, GetDlgItem(dialog, control_id(k.name) + kSpinArrowsOffset));
            UnionRect(&r, &r, &arrows);
        }
        std::string line = "layout control ";
        line += k.name;
        for (const LONG v : {r.left, r.top, r.right - r.left, r.bottom - r.top}) {
            line += ' ';
            line += std::to_string(v);
        }
        report_line(line);
        if (k.kind == ControlKind::GroupBox || k.kind == ControlKind::Label || k.kind == ControlKind::Button)
            report_line("layout text " + std::string(k.name) + "=" + text_of(w2));
        LRESULT own = 0;
        send(w2, WM_GETFONT, 0, 0, &own);
        // Compares font handles, not faces, so a control with its own handle to an identical font
        // is listed as well.
        if (own != font) {
            other_fonts += ' ';
            other_fonts += k.name;
        }
        const LONG style = GetWindowLongA(w2, GWL_STYLE);
        if (k.kind == ControlKind::Edit && (style & ES_READONLY) != 0)
            report_line("layout readonly " + std::string(k.name));
    }
    report_line("layout other-fonts" + (other_fonts.empty() ? std::string(" none") : other_fonts));
    std::string order;
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    for (HWND t = first; t != nullptr;) {
        order += ' ';
        order += control_name(GetDlgCtrlID(t));
        t = GetNextDlgTabItem(dialog, t, FALSE);
        // The tab order is a ring, so the walk ends when it comes back to where it began.
        if (t == first) break;
    }
    report_line("layout taborder" + order);
    LRESULT def = 0;
    send(dialog, DM_GETDEFID, 0, 0, &def);
    // The high word tells whether there is a default button at all; only then is the low word its
    // number.
    report_line("layout default " +
                (HIWORD(def) == DC_HASDEFID ? std::string(control_name(LOWORD(def))) : std::string("none")));
}

// True lets the script go on, false ends it. The commands for nested dialogs and wait-file come
// first, because wait_for_dialog would hold out until those dialogs are gone.
bool DialogDriver::execute(const DriverCommand& c) {
    const std::string& verb = c.verb;
    const std::string where = "at line " + std::to_string(c.line) + ": ";

    if (verb == "answer") {
        HWND box = wait_for("a message box", is_message_box);
        if (box == nullptr) return false;
        const std::string& word = c.words[0];
        // Any word other than ok, cancel and yes stands for No.
        const int id = word == "ok" ? IDOK : word == "cancel" ? IDCANCEL : word == "yes" ? IDYES : IDNO;
        // Reported before the press, while the box still exists to be read.
        report_line("box " + caption_of(box) + "|" + one_line(text_of(GetDlgItem(box, kMessageText))) + " -> " + word);
        HWND button = GetDlgItem(box, id);
        if (button == nullptr) {
            error(where + "the box offers no " + word);
            return false;
        }
        // Posted as the notification a real click would send, so the driver does not block inside
        // the box's handler.
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return wait_gone(box, "the message box");
    }
    if (verb == "save" || verb == "save-cancel") {
        HWND chooser = wait_for("the save dialog", is_save_dialog);
        if (chooser == nullptr) return false;
        if (verb == "save-cancel") {
            report_line("save-dialog -> cancel");
            PostMessageA(chooser, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return wait_gone(chooser, "the save dialog");
        }
        HWND name = file_name_field(chooser);
        if (name == nullptr || !send(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.rest.c_str()))) {
            error(where + "the save dialog has no name field");
            return false;
        }
        report_line("save-dialog -> " + c.rest);
        PostMessageA(chooser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(chooser, IDOK)));
        // Closes, or asks first (a file to replace, a folder that is missing).
        const ULONGLONG deadline = GetTickCount64() + wait_limit_ms_;
        // A message box ends the wait as well; the script's next command is then expected to be
        // the answer to it.
        while (IsWindow(chooser) && IsWindowVisible(chooser) && find_window(gui_thread_, is_message_box) == nullptr) {
            if (GetTickCount64() > deadline) {
                error(where + "the save dialog did not take the name");
                return false;
            }
            Sleep(10);
        }
        return true;
    }
    if (verb == "colour" || verb == "colour-cancel") {
        HWND picker = wait_for("the colour picker", is_colour_dialog);
        if (picker == nullptr) return false;
        std::string start;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) start += ' ';
            // The three fields have consecutive numbers, red first. The text passes through a
            // number, so an empty field reads as 0.
            start += std::to_string(std::atoi(text_of(GetDlgItem(picker, kColourRed + i)).c_str()));
        }
        if (verb == "colour-cancel") {
            report_line("colour-dialog " + start + " -> cancel");
            PostMessageA(picker, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return wait_gone(picker, "the colour picker");
        }
        std::string chosen;
        for (int i = 0; i < 3; ++i) {
            const int v = std::atoi(c.words[static_cast<std::size_t>(i)].c_str());
            if (v < 0 || v > 255) {
                error(where + "a colour channel is 0 to 255");
                return false;
            }
            if (i > 0) chosen += ' ';
            chosen += std::to_string(v);
            const std::string text = std::to_string(v);
            send(GetDlgItem(picker, kColourRed + i), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
        report_line("colour-dialog " + start + " -> " + chosen);
        PostMessageA(picker, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(picker, IDOK)));
        return wait_gone(picker, "the colour picker");
    }
    if (verb == "wait-file") {
        // Three times the usual limit. The wait ends as soon as the name exists, whatever the file
        // holds at that moment.
        const ULONGLONG deadline = GetTickCount64() + 3 * wait_limit_ms_;
        while (GetFileAttributesA(c.rest.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (GetTickCount64() > deadline) {
                error(where + "gave up waiting for " + c.rest);
                return false;
            }
            Sleep(20);
        }
        return true;
    }

    // The rest act on the dialog.
    HWND dialog = wait_for_dialog(c);
    if (dialog == nullptr) return false;
    // close and layout name no control, so they are handled before control() reads the first word.
    // Closing goes to the background because its handler may ask a question first.
    if (verb == "close") return press_in_background(dialog, WM_CLOSE);
    if (verb == "layout") {
        report_layout(dialog);
        return true;
    }

    HWND w = control(dialog, c);
    if (w == nullptr) return false;
    if (verb == "press") return press_in_background(w, BM_CLICK);
    if (verb == "show") {
        report_line("value " + c.words[0] + "=" + one_line(text_of(w)));
        return true;
    }
    if (verb == "set") return send(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.rest.c_str()));
    if (verb == "type") {
        // At the end of what the field holds, as after a click behind it.
        const LPARAM end = static_cast<LPARAM>(text_of(w).size());
        // Equal start and end select nothing: the caret moves behind the text and no typed
        // character replaces any of it.
        send(w, EM_SETSEL, static_cast<WPARAM>(end), end);
        // Unsigned, so that a byte above 127 is not sign-extended into a huge character code.
        for (unsigned char ch : c.rest) {
            if (!send(w, WM_CHAR, ch, 1)) return false;
        }
        return true;
    }
    if (verb == "paste") {
        if (!put_on_clipboard(c.rest)) {
            error(where + "the clipboard did not take the text");
            return false;
        }
        const LPARAM end = static_cast<LPARAM>(text_of(w).size());
        send(w, EM_SETSEL, static_cast<WPARAM>(end), end);
        return send(w, WM_PASTE, 0, 0);
    }
    if (verb == "spin") {
        const WPARAM key = c.words[1] == "up" ? VK_UP : VK_DOWN;
        // The key-up value holds a repeat count of 1 plus the two top bits, which mark a key that
        // was down and is now released.
        return send(w, WM_KEYDOWN, key, 1) && send(w, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    }
    if (verb == "key") {
        // Through the dialog's message loop, where Enter and Escape take
        // their meaning; a selection set after the key tells when it has
        // been handled.
        const WPARAM key = c.words[1] == "enter" ? VK_RETURN : VK_ESCAPE;
        send(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(w), TRUE);
        const std::string text = text_of(w);
        // The test below needs text. With 5 characters the selection goes from (5,5) to (0,5) once
        // the key is through; with none it would be (0,0) both before and after.
        if (text.empty()) {
            error(where + "key needs a field that holds text");
            return false;
        }
        const LPARAM n = static_cast<LPARAM>(text.size());
        send(w, EM_SETSEL, static_cast<WPARAM>(n), n);
        // The three messages stay in the order they are posted, so the selection changes only
        // after the key has been taken from the queue.
        PostMessageA(w, WM_KEYDOWN, key, 1);
        PostMessageA(w, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
        PostMessageA(w, EM_SETSEL, 0, -1);
        const ULONGLONG deadline = GetTickCount64() + wait_limit_ms_;
        for (;;) {
            if (!IsWindow(dialog) || !IsWindowVisible(dialog)) return true; // it closed the dialog
            if (find_window(gui_thread_, is_nested) != nullptr) return true; // a box over the dialog
            DWORD from = 0, to = 0;
            if (send(w, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to)) && from == 0 &&
                to == static_cast<DWORD>(n))
                return true;
            if (GetTickCount64() > deadline) {
                error(where + "the key was not handled");
                return false;
            }
            Sleep(10);
        }
    }
    error(where + "unknown command " + verb);
    return false;
}

// Closes what the script left behind, and counts each such leftover as an error. Nested dialogs
// come first, since the form cannot be closed while one stands over it.
void DialogDriver::watch_until_done() {
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the flag.
    while (InterlockedCompareExchange(&done_, 0, 0) == 0) {
        if (HWND box = find_window(gui_thread_, is_message_box)) {
            error("a message box was left open: " + one_line(text_of(GetDlgItem(box, kMessageText))));
            // The most cautious answer the box offers: Cancel, else No, else OK. A box with Yes
            // and No gets No.
            const int id = GetDlgItem(box, IDCANCEL) ? IDCANCEL : GetDlgItem(box, IDNO) ? IDNO : IDOK;
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
            wait_gone(box, "the message box");
        } else if (HWND chooser = find_window(gui_thread_, is_save_dialog)) {
            error("the save dialog was left open");
            PostMessageA(chooser, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            wait_gone(chooser, "the save dialog");
        } else if (HWND picker = find_window(gui_thread_, is_colour_dialog)) {
            error("the colour picker was left open");
            PostMessageA(picker, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            wait_gone(picker, "the colour picker");
        } else if (HWND dialog = find_window(gui_thread_, is_form); dialog != nullptr && !click_pending()) {
            if (dialog_ != nullptr && dialog != dialog_) note_closed();
            if (dialog != dialog_) note_dialog(dialog);
            // A disabled form has something modal over it, so it is left for a later round.
            if (IsWindowEnabled(dialog)) {
                error("the script ended with the dialog open");
                // The press stays pending while the handler runs, which keeps this branch from
                // closing the form twice. If the handler asks something, the first branch answers
                // it in the next round.
                press_in_background(dialog, WM_CLOSE);
            }
        } else if (dialog_ != nullptr && !click_pending() && (!IsWindow(dialog_) || !IsWindowVisible(dialog_))) {
            note_closed();
        }
        Sleep(20);
    }
    // The dialog may have closed between the last round and the flag, and its "closed" line would
    // otherwise be missing.
    if (dialog_ != nullptr && (!IsWindow(dialog_) || !IsWindowVisible(dialog_))) note_closed();
    if (click_ != nullptr) {
        // Gives the last press two seconds to return, well within the ten that finish allows this
        // thread.
        WaitForSingleObject(click_, 2000);
        CloseHandle(click_);
        click_ = nullptr;
    }
}
