#include "parameters/FltkUserInterface.h"

// Before the X11 headers, which define Button1 and None as macros.
#include "parameters/FloatText.h"
#include "parameters/TVRMLForm.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Color_Chooser.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Repeat_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// The dialog's font: the platform's 8-point sans serif is 11 pixels high.
// The sans serif that FLTK finds here is often wider than the one the layout
// was made with, so the dialog may take a smaller size (see fitting_size).
constexpr Fl_Font kFont = FL_HELVETICA;
constexpr Fl_Fontsize kFontSize = 11;
constexpr Fl_Fontsize kSmallestFontSize = 8;
Fl_Fontsize dialog_font_size = kFontSize;

// The room a one-line label has: up to the next control to its right in the
// same parent (less a small gap), or the parent's right edge.
int label_room(const FormLayout& layout, const ControlLayout& label) {
    int right = 0;
    for (const ControlLayout& c : layout.controls) {
        if (c.name == label.parent) right = c.width;
    }
    if (label.parent.empty()) right = layout.client_width();
    for (const ControlLayout& c : layout.controls) {
        const bool beside = c.top < label.top + label.height && label.top < c.top + c.height;
        if (&c != &label && c.parent == label.parent && beside && c.left >= label.left + label.width) {
            right = std::min(right, c.left);
        }
    }
    return right - label.left - 2;
}

// The largest size, 11 pixels down to 8, at which every one-line label and
// every button caption fits where the layout puts it.
Fl_Fontsize fitting_size(const FormLayout& layout) {
    for (Fl_Fontsize size = kFontSize; size > kSmallestFontSize; --size) {
        fl_font(kFont, size);
        bool fits = true;
        for (const ControlLayout& c : layout.controls) {
            const std::string text(c.text);
            if (c.kind == ControlKind::Label && !c.word_wrap) fits &= fl_width(text.c_str()) <= label_room(layout, c);
            if (c.kind == ControlKind::Button) fits &= fl_width(text.c_str()) <= c.width - 8;
        }
        if (fits) return size;
    }
    return kSmallestFontSize;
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

// The button that answers Enter: a black outline around the usual button.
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

// A whole-number field with up and down arrows.
class SpinEdit final : public Fl_Group {
public:
    SpinEdit(int x, int y, int w, int h, const char* name)
        : Fl_Group(x, y, w, h), input_(x, y, w - kArrowWidth, h, name), up_(x + w - kArrowWidth, y, kArrowWidth, h / 2, "@-38>"),
          down_(x + w - kArrowWidth, y + h / 2, kArrowWidth, h - h / 2, "@-32>") {
        end();
        box(FL_NO_BOX);
        input_.labeltype(FL_NO_LABEL);
        input_.textfont(kFont);
        input_.textsize(dialog_font_size);
        up_.labelcolor(FL_BLACK);
        down_.labelcolor(FL_BLACK);
        up_.callback(step, this);
        down_.callback(step, this);
        up_.clear_visible_focus();
        down_.clear_visible_focus();
    }

    int value() const { return spin_value_from_text(input_.value()); }
    void value(int v) { input_.value(std::to_string(v).c_str()); }

private:
    static constexpr int kArrowWidth = 15;

    static void step(Fl_Widget* w, void* data) {
        auto* self = static_cast<SpinEdit*>(data);
        const long long v = static_cast<long long>(self->value()) + (w == &self->up_ ? 1 : -1);
        if (v >= INT32_MIN && v <= INT32_MAX) self->value(static_cast<int>(v));
    }

    Fl_Int_Input input_;
    Fl_Repeat_Button up_;
    Fl_Repeat_Button down_;
};

// One open dialog: the window, its widgets by control name, and how it ends.
class DialogWindow {
public:
    explicit DialogWindow(TVRMLForm& form) : form_(form) {
        const FormLayout& layout = form.layout();
        window_ = std::make_unique<Fl_Double_Window>(layout.left, layout.top, layout.client_width(),
                                                     layout.client_height());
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
        push();
        window_->show();
        while (result_ == ModalResult::NoResult && window_->shown()) Fl::wait();
        if (result_ == ModalResult::NoResult) result_ = ModalResult::Cancel; // hidden from outside
        pull();
        window_->hide();
        Fl::flush();
        return result_;
    }

private:
    void build_children(std::string_view parent, int origin_x, int origin_y) {
        for (const ControlLayout* c : form_.layout().children_in_tab_order(parent)) {
            const int x = origin_x + c->left;
            const int y = origin_y + c->top;
            const std::string name(c->name);
            Fl_Widget* widget = nullptr;
            switch (c->kind) {
            case ControlKind::GroupBox: {
                auto* g = new GroupFrame(x, y, c->width, c->height, nullptr);
                g->copy_label(std::string(c->text).c_str());
                build_children(c->name, x, y);
                g->end();
                widget = g;
                break;
            }
            case ControlKind::Label: {
                auto* b = new Fl_Box(x, y, c->width, c->height);
                b->copy_label(std::string(c->text).c_str());
                b->box(FL_NO_BOX);
                b->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT | (c->word_wrap ? FL_ALIGN_WRAP : 0));
                b->labelfont(kFont);
                b->labelsize(dialog_font_size);
                widget = b;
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
                widget = in;
                break;
            }
            case ControlKind::SpinEdit: {
                auto* s = new SpinEdit(x, y, c->width, c->height, nullptr);
                s->child(0)->copy_label(name.c_str());
                spins_[name] = s;
                widget = s;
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
                widget = b;
                break;
            }
            case ControlKind::Shape: {
                auto* s = new Swatch(x, y, c->width, c->height, nullptr);
                s->copy_label(name.c_str());
                shapes_[name] = s;
                widget = s;
                break;
            }
            }
            (void)widget;
        }
    }

    // The form's values into the widgets.
    void push() {
        for (auto& [name, in] : edits_) in->value(form_.edit(name)->Text.c_str());
        for (auto& [name, s] : spins_) s->value(form_.spin_edit(name)->Value);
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
        const ModalResult asked = self->form_.click(self->buttons_[w]);
        self->push();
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
    std::unique_ptr<Fl_Double_Window> window_;
    std::map<std::string, Fl_Input*> edits_;
    std::map<std::string, SpinEdit*> spins_;
    std::map<std::string, Swatch*> shapes_;
    std::map<Fl_Widget*, std::string> buttons_;
    ModalResult result_ = ModalResult::NoResult;
};

void prepare() {
    // The GTK chooser runs a loop of its own in which FLTK's timeouts stop.
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
    fl_message_font(kFont, kFontSize + 1);
}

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
    return dialog.run();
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

std::optional<std::string> FltkUserInterface::choose_save_file(const TSaveDialog& dialog) {
    if (!display_available()) return std::nullopt;
    prepare();
    Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
    chooser.title("Save As");
    std::string filter;
    for (const TSaveDialog::FilterChoice& choice : dialog.filter_choices()) {
        if (!filter.empty()) filter += '\n';
        filter += choice.description + "\t" + choice.pattern;
    }
    chooser.filter(filter.c_str());
    chooser.filter_value(dialog.FilterIndex - 1);
    // The overwrite question comes from TSaveDialog, after the default
    // extension has been added.
    chooser.options(Fl_Native_File_Chooser::NEW_FOLDER);
    if (chooser.show() != 0 || chooser.filename() == nullptr || chooser.filename()[0] == '\0') return std::nullopt;
    return std::string(chooser.filename());
}

std::optional<TColor> FltkUserInterface::choose_colour(TColor start) {
    if (!display_available()) return std::nullopt;
    prepare();
    uchar r = start & 0xFF, g = start >> 8 & 0xFF, b = start >> 16 & 0xFF;
    if (fl_color_chooser("Color", r, g, b) == 0) return std::nullopt;
    return static_cast<TColor>(r | g << 8 | b << 16);
}

void FltkUserInterface::set_cursor(ScreenCursor cursor) {
    if (fl_display == nullptr) return; // nothing on screen to show it on
    const Fl_Cursor c = cursor == ScreenCursor::Hourglass ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT;
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) w->cursor(c);
    Fl::flush();
}
