#include "parameters/win32/Win32UserInterface.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "parameters/FloatText.h"
#include "parameters/TVRMLForm.h"
#include "parameters/win32/ControlIds.h"

extern "C" IMAGE_DOS_HEADER __ImageBase; // this module's own base: its instance handle

namespace {

HINSTANCE module_instance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

std::string text_of(HWND control) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(control)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The title that the platform gives its simple message box: the program's
// name without folder and extension.
std::string program_title() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, n);
    const std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// A spin edit's text field takes only what a whole number can hold
// (spin_text_acceptable): a key or a paste that would leave anything else is
// refused with a beep, and the field keeps its text. The program's own
// WM_SETTEXT (the arrows, the dialog filling it) is not checked.
class SpinFieldFilter {
public:
    static void attach(HWND field) { SetWindowSubclass(field, procedure, 0, 0); }

private:
    // The field's text with its selection (or, for a deletion without one,
    // the character before or after the caret) replaced by `insert`.
    static std::string edited(HWND field, const std::string& insert, int delete_without_selection) {
        std::string text = text_of(field);
        DWORD from = 0, to = 0;
        SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
        std::size_t a = std::min<std::size_t>(from, text.size());
        std::size_t b = std::min<std::size_t>(std::max(from, to), text.size());
        if (a == b && delete_without_selection < 0 && a > 0) --a;
        if (a == b && delete_without_selection > 0 && b < text.size()) ++b;
        text.replace(a, b - a, insert);
        return text;
    }

    static std::string clipboard_text(HWND owner) {
        std::string text;
        if (!OpenClipboard(owner)) return text;
        if (HANDLE data = GetClipboardData(CF_TEXT)) {
            if (const auto* chars = static_cast<const char*>(GlobalLock(data))) {
                text = chars;
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        // A number copied with its line end or blanks around it.
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return {};
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

    // The change is not made.
    static LRESULT refuse() {
        MessageBeep(MB_OK);
        return 0;
    }

    static LRESULT CALLBACK procedure(HWND field, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
        switch (message) {
        case WM_CHAR: {
            const auto c = static_cast<unsigned char>(wparam);
            // The other control characters are the edit's own keys (copy,
            // paste, undo, ...), which arrive as the messages below.
            if (c < 0x20 && c != '\b') break;
            const std::string typed = c == '\b' ? std::string() : std::string(1, static_cast<char>(c));
            if (!spin_text_acceptable(edited(field, typed, c == '\b' ? -1 : 0))) return refuse();
            break;
        }
        case WM_KEYDOWN:
            if (wparam == VK_DELETE && !spin_text_acceptable(edited(field, "", 1))) return refuse();
            break;
        case WM_CUT:
        case WM_CLEAR:
            if (!spin_text_acceptable(edited(field, "", 0))) return refuse();
            break;
        case WM_PASTE: {
            const std::string pasted = clipboard_text(field);
            if (pasted.empty() || !spin_text_acceptable(edited(field, pasted, 0))) return refuse();
            SendMessageA(field, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(pasted.c_str()));
            return 0;
        }
        case WM_NCDESTROY: RemoveWindowSubclass(field, procedure, 0); break;
        default: break;
        }
        return DefSubclassProc(field, message, wparam, lparam);
    }
};

// An in-memory dialog template without items: the caption and the font; the
// controls are created at their pixel positions when the dialog opens.
class DialogTemplate {
public:
    DialogTemplate(const FormLayout& layout, DWORD style) {
        words_.reserve(64);
        dword(style);
        dword(0); // extended style
        word(0);  // no items
        for (int i = 0; i < 4; ++i) word(0); // x, y, cx, cy: set in pixels later
        word(0); // no menu
        word(0); // the standard dialog class
        text(layout.caption);
        word(static_cast<WORD>(layout.font.points));
        text(layout.font.name);
    }
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void word(WORD w) { words_.push_back(w); }
    void dword(DWORD d) {
        word(static_cast<WORD>(d & 0xFFFF));
        word(static_cast<WORD>(d >> 16));
    }
    // The template's strings are UTF-16; ours are ASCII.
    void text(std::string_view s) {
        for (char c : s) word(static_cast<WORD>(static_cast<unsigned char>(c)));
        word(0);
    }

    std::vector<WORD> words_; // the allocation is aligned as the template needs (DWORD)
};

// One open dialog: its controls by name and how it ends.
class Dialog {
public:
    Dialog(TVRMLForm& form, HWND__*& open) : form_(form), open_(open) {}

    // The dialog's result, or -1 when it could not be shown.
    INT_PTR run(HWND owner) {
        const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
        const DialogTemplate tmpl(form_.layout(), style);
        const INT_PTR result =
            DialogBoxIndirectParamA(module_instance(), tmpl.get(), owner, procedure, reinterpret_cast<LPARAM>(this));
        open_ = nullptr;
        return result;
    }

private:
    static INT_PTR CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
            auto* self = reinterpret_cast<Dialog*>(lparam);
            self->open(hwnd);
            return FALSE; // focus set by open()
        }
        auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
        if (self == nullptr) return FALSE;
        switch (message) {
        case WM_COMMAND: return self->command(LOWORD(wparam), HIWORD(wparam));
        case WM_CLOSE:
            // The close box (and Alt+F4): always closes, as Cancel.
            self->pull();
            self->close_with(ModalResult::Cancel);
            return TRUE;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
            return self->draw_swatch(*item) ? TRUE : FALSE;
        }
        default: return FALSE;
        }
    }

    void open(HWND hwnd) {
        hwnd_ = hwnd;
        open_ = hwnd;
        font_ = reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0));
        // Created in tab order, group box before its contents: the dialog
        // manager tabs through the windows in the order they were created.
        create_children("", 0, 0);

        // Placed as designed, not centred, sized to its controls.
        const FormLayout& layout = form_.layout();
        RECT frame{0, 0, layout.client_width(), layout.client_height()};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongA(hwnd, GWL_EXSTYLE)));
        SetWindowPos(hwnd, nullptr, layout.left, layout.top, frame.right - frame.left, frame.bottom - frame.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        push();
        // The first control in tab order takes the focus.
        if (HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE)) SetFocus(first);
    }

    HWND create(DWORD ex_style, const char* window_class, const std::string& text, DWORD style, int x, int y, int w,
                int h, int id) {
        HWND control = CreateWindowExA(ex_style, window_class, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h,
                                       hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module_instance(),
                                       nullptr);
        if (control != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        return control;
    }

    RECT rect_in_dialog(HWND control) const {
        RECT r{};
        GetWindowRect(control, &r);
        MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }

    // The size of one line of text in the dialog's font.
    SIZE text_size(const std::string& text) const {
        SIZE size{};
        HDC dc = GetDC(hwnd_);
        const HGDIOBJ old = SelectObject(dc, font_);
        GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
        SelectObject(dc, old);
        ReleaseDC(hwnd_, dc);
        return size;
    }

    void create_children(std::string_view parent, int origin_x, int origin_y) {
        for (const ControlLayout* c : form_.layout().children_in_tab_order(parent)) {
            const int x = origin_x + c->left;
            const int y = origin_y + c->top;
            const int id = control_id(c->name);
            const std::string text(c->text);
            const std::string name(c->name);
            const DWORD tab = c->tab_order >= 0 ? WS_TABSTOP : 0;
            switch (c->kind) {
            case ControlKind::GroupBox:
                create(0, "BUTTON", text, BS_GROUPBOX, x, y, c->width, c->height, id);
                create_children(c->name, x, y);
                break;
            case ControlKind::Label: {
                // A label that does not wrap sizes itself to its text, so
                // that a font wider than the designer's does not cut it.
                SIZE size{c->width, c->height};
                if (!c->word_wrap) size = text_size(text);
                create(0, "STATIC", text, SS_NOPREFIX | (c->word_wrap ? SS_LEFT : SS_LEFTNOWORDWRAP), x, y, size.cx,
                       size.cy, id);
                break;
            }
            case ControlKind::Edit:
                edits_.emplace_back(name, create(WS_EX_CLIENTEDGE, "EDIT", "", tab | ES_AUTOHSCROLL |
                                                 (c->read_only ? ES_READONLY : 0), x, y, c->width, c->height, id));
                break;
            case ControlKind::SpinEdit: {
                // The arrows take their width from the right of the field.
                HWND field = create(WS_EX_CLIENTEDGE, "EDIT", "", tab | ES_AUTOHSCROLL, x, y, c->width, c->height, id);
                SpinFieldFilter::attach(field);
                HWND arrows = create(0, UPDOWN_CLASSA, "",
                                     UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0,
                                     id + kSpinArrowsOffset);
                SendMessageA(arrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(field), 0);
                // The arrows overlap the field's border by a pixel or two;
                // the pair together gets the control's width.
                const RECT f = rect_in_dialog(field);
                const RECT a = rect_in_dialog(arrows);
                const int shortfall = c->width - (std::max(f.right, a.right) - std::min(f.left, a.left));
                if (shortfall != 0) {
                    SetWindowPos(field, nullptr, 0, 0, f.right - f.left + shortfall, f.bottom - f.top,
                                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                    SetWindowPos(arrows, nullptr, a.left + shortfall, a.top, 0, 0,
                                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                }
                // No bounds: any whole number.
                SendMessageA(arrows, UDM_SETRANGE32, static_cast<WPARAM>(INT_MIN), static_cast<LPARAM>(INT_MAX));
                spins_.emplace_back(name, field);
                break;
            }
            case ControlKind::Button:
                buttons_.emplace_back(id, name);
                create(0, "BUTTON", text, tab | (c->default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), x, y,
                       c->width, c->height, id);
                break;
            case ControlKind::Shape:
                shapes_.emplace_back(name, create(0, "STATIC", "", SS_OWNERDRAW, x, y, c->width, c->height, id));
                break;
            }
        }
    }

    // The form's values into the controls.
    void push() {
        for (const auto& [name, edit] : edits_) SetWindowTextA(edit, form_.edit(name)->Text.c_str());
        for (const auto& [name, field] : spins_)
            SetWindowTextA(field, std::to_string(form_.spin_edit(name)->Value).c_str());
        for (const auto& [name, shape] : shapes_) InvalidateRect(shape, nullptr, TRUE);
    }

    struct Values {
        std::vector<std::string> texts; // in the order of edits_
        std::vector<int> numbers;       // in the order of spins_
    };

    Values values() {
        Values v;
        for (const auto& [name, edit] : edits_) v.texts.push_back(form_.edit(name)->Text);
        for (const auto& [name, field] : spins_) v.numbers.push_back(form_.spin_edit(name)->Value);
        return v;
    }

    // After a handler: only the values it changed, so that the fields that
    // it left (a refused close included) keep what they show, as typed.
    void push_changed(const Values& before) {
        for (std::size_t i = 0; i < edits_.size(); ++i) {
            const std::string& text = form_.edit(edits_[i].first)->Text;
            if (text != before.texts[i]) SetWindowTextA(edits_[i].second, text.c_str());
        }
        for (std::size_t i = 0; i < spins_.size(); ++i) {
            const int value = form_.spin_edit(spins_[i].first)->Value;
            if (value != before.numbers[i]) SetWindowTextA(spins_[i].second, std::to_string(value).c_str());
        }
        for (const auto& [name, shape] : shapes_) InvalidateRect(shape, nullptr, TRUE);
    }

    // The controls' values into the form. The swatch is never edited in place.
    void pull() {
        for (const auto& [name, edit] : edits_) form_.edit(name)->Text = text_of(edit);
        for (const auto& [name, field] : spins_) form_.spin_edit(name)->Value = spin_value_from_text(text_of(field));
    }

    INT_PTR command(int id, int code) {
        // Escape arrives as IDCANCEL, which no button has: nothing answers it.
        if (id == IDCANCEL) return TRUE;
        if (code != BN_CLICKED) return FALSE;
        for (const auto& [button_id, name] : buttons_) {
            if (button_id != id) continue;
            pull();
            const Values before = values();
            const ModalResult asked = form_.click(name);
            push_changed(before);
            close_with(asked);
            return TRUE;
        }
        return FALSE;
    }

    void close_with(ModalResult asked) {
        if (asked != ModalResult::NoResult && form_.close_query(asked)) EndDialog(hwnd_, static_cast<INT_PTR>(asked));
    }

    // The rounded rectangle in the fill colour with a black outline, its
    // corners rounded by a quarter of the shorter side.
    bool draw_swatch(const DRAWITEMSTRUCT& item) {
        for (const auto& [name, shape] : shapes_) {
            if (item.hwndItem != shape) continue;
            const RECT& r = item.rcItem;
            FillRect(item.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
            const HBRUSH fill = CreateSolidBrush(form_.shape(name)->BrushColor & 0x00FFFFFF);
            const HGDIOBJ old_brush = SelectObject(item.hDC, fill);
            const HGDIOBJ old_pen = SelectObject(item.hDC, GetStockObject(BLACK_PEN));
            const int corner = std::min(r.right - r.left, r.bottom - r.top) / 4;
            RoundRect(item.hDC, r.left, r.top, r.right, r.bottom, corner, corner);
            SelectObject(item.hDC, old_pen);
            SelectObject(item.hDC, old_brush);
            DeleteObject(fill);
            return true;
        }
        return false;
    }

    TVRMLForm& form_;
    HWND__*& open_;
    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr; // the dialog's, made from the template; the dialog deletes it
    std::vector<std::pair<std::string, HWND>> edits_;
    std::vector<std::pair<std::string, HWND>> spins_; // the text fields
    std::vector<std::pair<std::string, HWND>> shapes_;
    std::vector<std::pair<int, std::string>> buttons_;
};

BoxAnswer answer_of(int id) {
    switch (id) {
    case IDOK: return BoxAnswer::OK;
    case IDYES: return BoxAnswer::Yes;
    case IDNO: return BoxAnswer::No;
    default: return BoxAnswer::Cancel;
    }
}

} // namespace

HWND__* Win32UserInterface::owner() const { return dialog_ != nullptr ? dialog_ : GetActiveWindow(); }

ModalResult Win32UserInterface::show_modal(TVRMLForm& form) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);
    Dialog dialog(form, dialog_);
    const INT_PTR result = dialog.run(GetActiveWindow());
    if (result == -1 || result == 0) {
        std::fprintf(stderr, "vrml.kpn: the dialog could not be shown (error %lu)\n", GetLastError());
        return ModalResult::Cancel;
    }
    return static_cast<ModalResult>(result);
}

void Win32UserInterface::show_message(std::string_view text) {
    MessageBoxA(owner(), std::string(text).c_str(), program_title().c_str(), MB_OK);
}

BoxAnswer Win32UserInterface::message_box(std::string_view text, std::string_view caption, BoxButtons buttons) {
    const UINT kind = buttons == BoxButtons::YesNo ? MB_YESNO : buttons == BoxButtons::OKCancel ? MB_OKCANCEL : MB_OK;
    return answer_of(MessageBoxA(owner(), std::string(text).c_str(), std::string(caption).c_str(), kind));
}

std::optional<std::string> Win32UserInterface::choose_save_file(TSaveDialog& dialog) {
    // "TIN (*.tin)\0*.tin\0...\0\0"
    std::string filter;
    for (const TSaveDialog::FilterChoice& choice : dialog.filter_choices()) {
        filter += choice.description;
        filter += '\0';
        filter += choice.pattern;
        filter += '\0';
    }
    filter += '\0';
    // Opens without a name: the dialog is not given the current output file.
    std::vector<char> name(4096, '\0');
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner();
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = static_cast<DWORD>(dialog.FilterIndex);
    ofn.lpstrFile = name.data();
    ofn.nMaxFile = static_cast<DWORD>(name.size());
    ofn.lpstrDefExt = dialog.DefaultExt.empty() ? nullptr : dialog.DefaultExt.c_str();
    ofn.Flags = OFN_EXPLORER;
    if ((dialog.Options & TSaveDialog::ofOverwritePrompt) != 0) ofn.Flags |= OFN_OVERWRITEPROMPT;
    if ((dialog.Options & TSaveDialog::ofHideReadOnly) != 0) ofn.Flags |= OFN_HIDEREADONLY;
    if ((dialog.Options & TSaveDialog::ofPathMustExist) != 0) ofn.Flags |= OFN_PATHMUSTEXIST;
    if ((dialog.Options & TSaveDialog::ofEnableSizing) != 0) ofn.Flags |= OFN_ENABLESIZING;
    if (!GetSaveFileNameA(&ofn)) {
        if (const DWORD error = CommDlgExtendedError()) {
            std::fprintf(stderr, "vrml.kpn: the save dialog failed (error 0x%lx)\n", error);
        }
        return std::nullopt;
    }
    dialog.FilterIndex = static_cast<int>(ofn.nFilterIndex);
    return std::string(name.data());
}

std::optional<TColor> Win32UserInterface::choose_colour(TColor start) {
    // The picker's sixteen custom colours last as long as the module.
    static std::array<COLORREF, 16> custom = [] {
        std::array<COLORREF, 16> white{};
        white.fill(RGB(255, 255, 255));
        return white;
    }();
    CHOOSECOLORA cc{};
    cc.lStructSize = sizeof cc;
    cc.hwndOwner = owner();
    cc.rgbResult = start & 0x00FFFFFF;
    cc.lpCustColors = custom.data();
    cc.Flags = CC_RGBINIT;
    if (!ChooseColorA(&cc)) return std::nullopt;
    return static_cast<TColor>(cc.rgbResult & 0x00FFFFFF);
}

void Win32UserInterface::set_cursor(ScreenCursor cursor) {
    SetCursor(LoadCursorA(nullptr, cursor == ScreenCursor::Hourglass ? IDC_WAIT : IDC_ARROW));
}
