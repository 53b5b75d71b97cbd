#include "parameters/FltkUserInterface.h"

// Before the X11 headers, which define Button1 and None as macros.
#include "parameters/FloatText.h"
#include "parameters/TVRMLForm.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Color_Chooser.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Repeat_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/cursorfont.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

// The dialog's font: the platform's 8-point sans serif is 11 pixels high.
// The sans serif that FLTK finds here is often wider than the one the layout
// was made with, so the dialog may take a smaller size (see fitting_size).
constexpr Fl_Font kFont = FL_HELVETICA;
constexpr Fl_Fontsize kFontSize = 11;
constexpr Fl_Fontsize kSmallestFontSize = 8;
Fl_Fontsize dialog_font_size = kFontSize;

// A one-line label's text ends inside its box: a text that fits starts at
// the box's left edge; a wider one is set against the box's right edge (the
// edge beside the field it names) and reaches further left, as far as the
// control to its left in the same parent, or the parent's edge less the
// group frame's width. The left edge of the text, or none when it cannot fit.
std::optional<int> label_text_left(const FormLayout& layout, const ControlLayout& label, int text_width) {
    if (text_width <= label.width) return label.left;
    int limit = label.parent.empty() ? 0 : 4;
    for (const ControlLayout& c : layout.controls) {
        const bool beside = c.top < label.top + label.height && label.top < c.top + c.height;
        if (&c != &label && c.parent == label.parent && beside && c.left + c.width <= label.left)
            limit = std::max(limit, c.left + c.width + 2);
    }
    const int left = label.left + label.width - text_width;
    if (left < limit) return std::nullopt;
    return left;
}

int text_width(std::string_view text) {
    return static_cast<int>(std::ceil(fl_width(std::string(text).c_str())));
}

// The largest size, 11 pixels down to 8, at which every one-line label fits
// as label_text_left places it and every button caption fits its button.
Fl_Fontsize fitting_size(const FormLayout& layout) {
    for (Fl_Fontsize size = kFontSize; size > kSmallestFontSize; --size) {
        fl_font(kFont, size);
        bool fits = true;
        for (const ControlLayout& c : layout.controls) {
            if (c.kind == ControlKind::Label && !c.word_wrap)
                fits &= label_text_left(layout, c, text_width(c.text)).has_value();
            if (c.kind == ControlKind::Button) fits &= text_width(c.text) <= c.width - 8;
        }
        if (fits) return size;
    }
    return kSmallestFontSize;
}

// The first widget of kind T under `root`, depth first.
template <class T>
T* first_of_kind(Fl_Widget* root) {
    if (auto* found = dynamic_cast<T*>(root)) return found;
    if (Fl_Group* g = root->as_group()) {
        for (int i = 0; i < g->children(); ++i) {
            if (T* found = first_of_kind<T>(g->child(i))) return found;
        }
    }
    return nullptr;
}

Fl_Color to_fl(TColor c) {
    return fl_rgb_color(static_cast<uchar>(c & 0xFF), static_cast<uchar>(c >> 8 & 0xFF),
                        static_cast<uchar>(c >> 16 & 0xFF));
}

// A frame with its caption set into the top edge, as group boxes look.
class GroupFrame final : public Fl_Group {
public:
    GroupFrame(int x, int y, int w, int h, const char* caption) : Fl_Group(x, y, w, h, caption) {
        box(FL_NO_BOX);
        align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT); // drawn by draw() below, not by the parent
        labelfont(kFont);
        labelsize(dialog_font_size);
    }

protected:
    void draw() override {
        if ((damage() & ~FL_DAMAGE_CHILD) != 0) {
            fl_font(labelfont(), labelsize());
            const int text_height = fl_height();
            const int top = y() + text_height / 2;
            fl_color(parent()->color());
            fl_rectf(x(), y(), w(), h());
            fl_draw_box(FL_ENGRAVED_FRAME, x(), top, w(), h() - (top - y()), parent()->color());
            if (label() != nullptr && label()[0] != '\0') {
                const int text_width = static_cast<int>(fl_width(label()));
                fl_color(parent()->color());
                fl_rectf(x() + 6, y(), text_width + 4, text_height);
                fl_color(labelcolor());
                fl_draw(label(), x() + 8, y(), text_width, text_height, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
            }
        }
        draw_children();
    }
};

// The filled rounded rectangle that shows the background colour, with a
// black outline.
class Swatch final : public Fl_Box {
public:
    Swatch(int x, int y, int w, int h, const char* name) : Fl_Box(x, y, w, h, name) {
        labeltype(FL_NO_LABEL);
        box(FL_NO_BOX);
    }

protected:
    void draw() override {
        // The corners are rounded by an eighth of the shorter side.
        const int r = std::max(2, std::min(w(), h()) / 8);
        const int d = 2 * r;
        const int X = x(), Y = y(), W = w(), H = h();
        fl_color(parent()->color());
        fl_rectf(X, Y, W, H);
        fl_color(color());
        fl_rectf(X + r, Y, W - d, H);
        fl_rectf(X, Y + r, r, H - d);
        fl_rectf(X + W - r, Y + r, r, H - d);
        fl_pie(X, Y, d, d, 90, 180);
        fl_pie(X + W - d - 1, Y, d, d, 0, 90);
        fl_pie(X, Y + H - d - 1, d, d, 180, 270);
        fl_pie(X + W - d - 1, Y + H - d - 1, d, d, 270, 360);
        fl_color(FL_BLACK);
        fl_xyline(X + r, Y, X + W - r - 1);
        fl_xyline(X + r, Y + H - 1, X + W - r - 1);
        fl_yxline(X, Y + r, Y + H - r - 1);
        fl_yxline(X + W - 1, Y + r, Y + H - r - 1);
        fl_arc(X, Y, d, d, 90, 180);
        fl_arc(X + W - d - 1, Y, d, d, 0, 90);
        fl_arc(X, Y + H - d - 1, d, d, 180, 270);
        fl_arc(X + W - d - 1, Y + H - d - 1, d, d, 270, 360);
    }
};

// A one-line label: its text drawn from the widget's left edge, without the
// inset that FLTK gives aligned labels, so that it ends where the layout
// says (label_text_left).
class Caption final : public Fl_Widget {
public:
    Caption(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

protected:
    void draw() override {
        fl_font(labelfont(), labelsize());
        fl_color(labelcolor());
        fl_draw(label(), x(), y(), w(), h(), FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
    }
};

// The button that answers Enter: a black outline around the usual button.
// Enter reaches it as a shortcut only when nothing in the window has the
// focus; otherwise the window decides (FormWindow).
class DefaultButton final : public Fl_Button {
public:
    DefaultButton(int x, int y, int w, int h, const char* text) : Fl_Button(x, y, w, h, text) {
        shortcut(FL_Enter);
    }

protected:
    void draw() override {
        Fl_Button::draw();
        fl_color(FL_BLACK);
        fl_rect(x(), y(), w(), h());
    }
};

bool is_enter(int key) { return key == FL_Enter || key == FL_KP_Enter; }

// The dialog's window. Enter presses the button that has the focus, and the
// default button anywhere else, as the platform's dialogs do; left to FLTK,
// Enter would press the default button whatever had the focus, or move on to
// the next field of a group box.
class FormWindow final : public Fl_Double_Window {
public:
    FormWindow(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h) {}

    Fl_Button* default_button = nullptr;

    int handle(int event) override {
        // The focus widget and its parents had the key first and left it.
        if (event == FL_KEYBOARD && is_enter(Fl::event_key()) &&
            (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) == 0) {
            Fl_Widget* focus = Fl::focus();
            auto* focused = focus != nullptr && contains(focus) ? dynamic_cast<Fl_Button*>(focus) : nullptr;
            Fl_Button* pressed = focused != nullptr ? focused : default_button;
            if (pressed != nullptr && pressed->active_r()) pressed->do_callback();
            return 1;
        }
        return Fl_Double_Window::handle(event);
    }
};

// A whole-number field with up and down arrows, step 1, no bounds. The Up
// and Down keys step it as the arrows do.
class SpinEdit final : public Fl_Group {
public:
    SpinEdit(int x, int y, int w, int h, const char* name)
        : Fl_Group(x, y, w, h), input_(*this, x, y, w - kArrowWidth, h, name),
          up_(x + w - kArrowWidth, y, kArrowWidth, h / 2, "@-38>"),
          down_(x + w - kArrowWidth, y + h / 2, kArrowWidth, h - h / 2, "@-32>") {
        end();
        box(FL_NO_BOX);
        input_.labeltype(FL_NO_LABEL);
        input_.textfont(kFont);
        input_.textsize(dialog_font_size);
        up_.labelcolor(FL_BLACK);
        down_.labelcolor(FL_BLACK);
        up_.callback(on_arrow, this);
        down_.callback(on_arrow, this);
        up_.clear_visible_focus();
        down_.clear_visible_focus();
    }

    int value() const { return spin_value_from_text(input_.value()); }
    // Shown from its first digit.
    void value(int v) {
        input_.value(std::to_string(v).c_str());
        input_.position(0);
    }

private:
    static constexpr int kArrowWidth = 15;

    class Field final : public Fl_Int_Input {
    public:
        Field(SpinEdit& spin, int x, int y, int w, int h, const char* name)
            : Fl_Int_Input(x, y, w, h, name), spin_(spin) {}

        int handle(int event) override {
            if (event == FL_KEYBOARD && (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) == 0) {
                const int key = Fl::event_key();
                if (key == FL_Up || key == FL_Down) {
                    spin_.step(key == FL_Up ? 1 : -1);
                    return 1;
                }
            }
            if (event != FL_KEYBOARD && event != FL_PASTE) return Fl_Int_Input::handle(event);
            // FLTK's whole-number field also takes "0x1F" and numbers beyond
            // 32 bits, which would read as 0: a key or paste that leaves
            // anything but a whole number is undone.
            const std::string before = value();
            const int at = position(), end = mark();
            const int handled = Fl_Int_Input::handle(event);
            if (!spin_text_acceptable(value())) {
                Fl_Int_Input::value(before.c_str());
                position(at, end);
                fl_beep();
            }
            return handled;
        }

    private:
        SpinEdit& spin_;
    };

    void step(int by) {
        const long long v = static_cast<long long>(value()) + by;
        if (v < INT32_MIN || v > INT32_MAX) return;
        input_.value(std::to_string(v).c_str());
        // The caret after the number, as after typing it.
        input_.position(input_.size());
    }

    static void on_arrow(Fl_Widget* w, void* data) {
        auto* self = static_cast<SpinEdit*>(data);
        self->step(w == &self->up_ ? 1 : -1);
    }

    Field input_;
    Fl_Repeat_Button up_;
    Fl_Repeat_Button down_;
};

// Where a window was on the screen.
struct ScreenArea {
    int x = 0, y = 0, w = 0, h = 0;
};

// One open dialog: the window, its widgets by control name, and how it ends.
class DialogWindow {
public:
    explicit DialogWindow(TVRMLForm& form) : form_(form) {
        const FormLayout& layout = form.layout();
        window_ = std::make_unique<FormWindow>(layout.left, layout.top, layout.client_width(), layout.client_height());
        window_->copy_label(std::string(layout.caption).c_str());
        window_->labelfont(kFont);
        window_->labelsize(dialog_font_size);
        window_->callback(on_window, this);
        window_->position(layout.left, layout.top);
        build_children("", 0, 0);
        window_->end();
        window_->set_modal();
    }

    ModalResult run() {
        push_all();
        window_->show();
        while (result_ == ModalResult::NoResult && window_->shown()) Fl::wait();
        if (result_ == ModalResult::NoResult) result_ = ModalResult::Cancel; // hidden from outside
        pull();
        area_ = {window_->x(), window_->y(), window_->w(), window_->h()};
        window_->hide();
        Fl::flush();
        return result_;
    }

    // Where the window was when it closed.
    ScreenArea area() const { return area_; }

private:
    void build_children(std::string_view parent, int origin_x, int origin_y) {
        const FormLayout& layout = form_.layout();
        for (const ControlLayout* c : layout.children_in_tab_order(parent)) {
            const int x = origin_x + c->left;
            const int y = origin_y + c->top;
            const std::string name(c->name);
            switch (c->kind) {
            case ControlKind::GroupBox: {
                auto* g = new GroupFrame(x, y, c->width, c->height, nullptr);
                g->copy_label(std::string(c->text).c_str());
                build_children(c->name, x, y);
                g->end();
                break;
            }
            case ControlKind::Label: {
                if (c->word_wrap) {
                    auto* b = new Fl_Box(x, y, c->width, c->height);
                    b->copy_label(std::string(c->text).c_str());
                    b->box(FL_NO_BOX);
                    b->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT | FL_ALIGN_WRAP);
                    b->labelfont(kFont);
                    b->labelsize(dialog_font_size);
                    break;
                }
                fl_font(kFont, dialog_font_size);
                const int width = text_width(c->text);
                // Even where it cannot fit (the smallest font), the text ends
                // at the box's right edge.
                const int left = label_text_left(layout, *c, width).value_or(c->left + c->width - width);
                auto* b = new Caption(origin_x + left, y, std::max(width, c->left + c->width - left), c->height);
                b->copy_label(std::string(c->text).c_str());
                b->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT);
                b->labelfont(kFont);
                b->labelsize(dialog_font_size);
                break;
            }
            case ControlKind::Edit: {
                auto* in = new Fl_Input(x, y, c->width, c->height);
                in->copy_label(name.c_str());
                in->labeltype(FL_NO_LABEL);
                in->textfont(kFont);
                in->textsize(dialog_font_size);
                if (c->read_only) {
                    in->readonly(1);
                    in->color(FL_BACKGROUND_COLOR);
                }
                edits_[name] = in;
                break;
            }
            case ControlKind::SpinEdit: {
                auto* s = new SpinEdit(x, y, c->width, c->height, nullptr);
                s->child(0)->copy_label(name.c_str());
                spins_[name] = s;
                break;
            }
            case ControlKind::Button: {
                Fl_Button* b = c->default_button ? new DefaultButton(x, y, c->width, c->height, nullptr)
                                                 : new Fl_Button(x, y, c->width, c->height);
                b->copy_label(std::string(c->text).c_str());
                b->labelfont(kFont);
                b->labelsize(dialog_font_size);
                buttons_[b] = name;
                b->callback(on_button, this);
                if (c->default_button) window_->default_button = b;
                break;
            }
            case ControlKind::Shape: {
                auto* s = new Swatch(x, y, c->width, c->height, nullptr);
                s->copy_label(name.c_str());
                shapes_[name] = s;
                break;
            }
            }
        }
    }

    // An edit's text into its field, shown from its first character (FLTK
    // would scroll a long text to its end).
    static void show_text(Fl_Input* in, const std::string& text) {
        in->value(text.c_str());
        in->position(0);
    }

    // The form's values into the widgets.
    void push_all() {
        for (auto& [name, in] : edits_) show_text(in, form_.edit(name)->Text);
        for (auto& [name, s] : spins_) s->value(form_.spin_edit(name)->Value);
        push_shapes();
    }

    // After a handler: only the values it changed, so that the fields that
    // it left (a refused close included) keep what they show, as typed.
    void push_changed(const std::map<std::string, std::string>& texts, const std::map<std::string, int>& values) {
        for (auto& [name, in] : edits_) {
            if (form_.edit(name)->Text != texts.at(name)) show_text(in, form_.edit(name)->Text);
        }
        for (auto& [name, s] : spins_) {
            if (form_.spin_edit(name)->Value != values.at(name)) s->value(form_.spin_edit(name)->Value);
        }
        push_shapes();
    }

    void push_shapes() {
        for (auto& [name, s] : shapes_) {
            s->color(to_fl(form_.shape(name)->BrushColor));
            s->redraw();
        }
    }

    // The widgets' values into the form. The swatch is never edited in place.
    void pull() {
        for (auto& [name, in] : edits_) form_.edit(name)->Text = in->value();
        for (auto& [name, s] : spins_) form_.spin_edit(name)->Value = s->value();
    }

    void close_with(ModalResult asked) {
        if (asked != ModalResult::NoResult && form_.close_query(asked)) result_ = asked;
    }

    static void on_button(Fl_Widget* w, void* data) {
        auto* self = static_cast<DialogWindow*>(data);
        self->pull();
        std::map<std::string, std::string> texts;
        std::map<std::string, int> values;
        for (auto& [name, in] : self->edits_) texts[name] = self->form_.edit(name)->Text;
        for (auto& [name, s] : self->spins_) values[name] = self->form_.spin_edit(name)->Value;
        const ModalResult asked = self->form_.click(self->buttons_[w]);
        self->push_changed(texts, values);
        self->close_with(asked);
    }

    static void on_window(Fl_Widget*, void* data) {
        // No button answers Escape; only the close box closes the window.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
        auto* self = static_cast<DialogWindow*>(data);
        self->pull();
        self->close_with(ModalResult::Cancel);
    }

    TVRMLForm& form_;
    std::unique_ptr<FormWindow> window_;
    std::map<std::string, Fl_Input*> edits_;
    std::map<std::string, SpinEdit*> spins_;
    std::map<std::string, Swatch*> shapes_;
    std::map<Fl_Widget*, std::string> buttons_;
    ModalResult result_ = ModalResult::NoResult;
    ScreenArea area_;
};

void prepare() { fl_message_font(kFont, kFontSize + 1); }

} // namespace

bool FltkUserInterface::display_available() {
    if (fl_display != nullptr) return true;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    fl_open_display(d);
    return true;
}

ModalResult FltkUserInterface::show_modal(TVRMLForm& form) {
    if (!display_available()) {
        std::fprintf(stderr, "vrml.kpn: cannot open the display; the dialog was not shown\n");
        return ModalResult::Cancel;
    }
    prepare();
    dialog_font_size = fitting_size(form.layout());
    DialogWindow dialog(form);
    const ModalResult result = dialog.run();
    const ScreenArea area = dialog.area();
    dialog_area_ = {area.x, area.y, area.w, area.h};
    return result;
}

void FltkUserInterface::show_message(std::string_view text) {
    if (!display_available()) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        return;
    }
    prepare();
    fl_message_title("");
    const char* close = fl_close;
    fl_close = "OK";
    fl_message("%s", std::string(text).c_str());
    fl_close = close;
}

BoxAnswer FltkUserInterface::message_box(std::string_view text, std::string_view caption, BoxButtons buttons) {
    const std::string t(text);
    if (!display_available()) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(caption.size()), caption.data(), t.c_str());
        return buttons == BoxButtons::YesNo ? BoxAnswer::No : buttons == BoxButtons::OK ? BoxAnswer::OK
                                                                                          : BoxAnswer::Cancel;
    }
    prepare();
    fl_message_title(std::string(caption).c_str());
    switch (buttons) {
    case BoxButtons::OK: {
        const char* close = fl_close;
        fl_close = "OK";
        fl_message("%s", t.c_str());
        fl_close = close;
        return BoxAnswer::OK;
    }
    // Button 0 sits on the right and takes Escape; button 1 is the default.
    case BoxButtons::OKCancel: return fl_choice("%s", "Cancel", "OK", nullptr, t.c_str()) == 1 ? BoxAnswer::OK : BoxAnswer::Cancel;
    case BoxButtons::YesNo: return fl_choice("%s", "No", "Yes", nullptr, t.c_str()) == 1 ? BoxAnswer::Yes : BoxAnswer::No;
    }
    return BoxAnswer::Cancel;
}

std::optional<std::string> FltkUserInterface::choose_save_file(TSaveDialog& dialog) {
    if (!display_available()) return std::nullopt;
    prepare();
    // FLTK's chooser reads each entry's pattern from its parentheses; an
    // entry that does not show its pattern gets it added.
    const std::vector<TSaveDialog::FilterChoice> choices = dialog.filter_choices();
    std::string filter;
    for (const TSaveDialog::FilterChoice& choice : choices) {
        if (!filter.empty()) filter += '\t';
        filter += choice.description;
        if (choice.description.find("(" + choice.pattern + ")") == std::string::npos) filter += " (" + choice.pattern + ")";
    }
    Fl_Group::current(nullptr);
    Fl_File_Chooser chooser(nullptr, filter.empty() ? nullptr : filter.c_str(), Fl_File_Chooser::CREATE, "Save As");
    // The chooser adds "All Files" and "Custom Filter" to every list: only
    // the dialog's own filters are offered. Its list is found through a
    // widget lent to its window for a moment.
    if (!choices.empty()) {
        Fl_Group::current(nullptr);
        Fl_Box probe(0, 0, 0, 0);
        chooser.add_extra(&probe);
        Fl_Window* window = probe.window();
        chooser.add_extra(nullptr);
        if (auto* list = window != nullptr ? first_of_kind<Fl_Choice>(window) : nullptr) {
            while (list->size() - 1 > static_cast<int>(choices.size())) list->remove(list->size() - 2);
        }
        const int index = dialog.FilterIndex >= 1 && dialog.FilterIndex <= static_cast<int>(choices.size())
                              ? dialog.FilterIndex - 1
                              : 0;
        chooser.filter_value(index);
    }
    // The overwrite question comes from TSaveDialog, after the extension has
    // been added.
    chooser.show();
    while (chooser.shown()) Fl::wait();
    const char* name = chooser.value();
    if (name == nullptr || name[0] == '\0') return std::nullopt;
    if (!choices.empty()) dialog.FilterIndex = chooser.filter_value() + 1;
    return std::string(name);
}

std::optional<TColor> FltkUserInterface::choose_colour(TColor start) {
    if (!display_available()) return std::nullopt;
    prepare();
    uchar r = start & 0xFF, g = start >> 8 & 0xFF, b = start >> 16 & 0xFF;
    if (fl_color_chooser("Color", r, g, b) == 0) return std::nullopt;
    return static_cast<TColor>(r | g << 8 | b << 16);
}

FltkUserInterface::~FltkUserInterface() { end_busy_area(); }

void FltkUserInterface::set_cursor(ScreenCursor cursor) {
    if (fl_display == nullptr) return; // nothing on screen to show it on
    const bool busy = cursor == ScreenCursor::Hourglass;
    // The host's windows, if it shows any: as their default cursor too, so
    // that a widget that sets the default back does not end the hourglass.
    const Fl_Cursor c = busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT;
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
        w->default_cursor(c);
        w->cursor(c);
    }
    // The dialog has gone by the time the work starts. The place where it
    // was, where the pointer that pressed OK still is, shows the hourglass
    // through an invisible window until the work ends.
    end_busy_area();
    if (busy && dialog_area_.w > 0 && dialog_area_.h > 0) {
        busy_cursor_ = XCreateFontCursor(fl_display, XC_watch);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.cursor = busy_cursor_;
        busy_window_ = XCreateWindow(fl_display, RootWindow(fl_display, fl_screen), dialog_area_.x, dialog_area_.y,
                                     static_cast<unsigned>(dialog_area_.w), static_cast<unsigned>(dialog_area_.h), 0,
                                     0, InputOnly, CopyFromParent, CWOverrideRedirect | CWCursor, &attributes);
        XMapRaised(fl_display, busy_window_);
    }
    Fl::flush();
    XFlush(fl_display);
}

void FltkUserInterface::end_busy_area() {
    if (fl_display == nullptr) return;
    if (busy_window_ != 0) XDestroyWindow(fl_display, busy_window_);
    if (busy_cursor_ != 0) XFreeCursor(fl_display, busy_cursor_);
    if (busy_window_ != 0 || busy_cursor_ != 0) XFlush(fl_display);
    busy_window_ = 0;
    busy_cursor_ = 0;
}
