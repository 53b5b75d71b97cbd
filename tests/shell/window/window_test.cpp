// The real FLTK dialog, opened by the module under a virtual display and
// driven from inside through FLTK timeouts: its place and size, the message
// of the close check, the save dialog with its filters and extensions, the
// colour picker, the keys, how the fields and labels show, the hourglass
// while the export works, and an export confirmed with OK.
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Color_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>
// After the test framework, whose names the X11 headers' macros (None)
// would spoil.
#include <FL/x.H>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "parameters/FormLayout.h"
#include "shell/window/FltkDriver.h"

// Under the leak checker: the font library keeps its caches until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace fs = std::filesystem;

// find_window compares whole labels, so this must equal the dialog's title exactly.
constexpr const char* kCaption = "Polygon Optimization Parameters";

// A file that can't be opened reads as an empty string, so a missing export shows up as a failed
// expectation on its content.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts the text in directly, without key events, so what a field refuses while typing can still be
// set here. The assertion leaves this helper alone: the step that called it goes on.
void set_input(Fl_Window* w, const char* name, const char* text) {
    auto* in = dynamic_cast<Fl_Input*>(find_labelled(w, name));
    ASSERT_NE(in, nullptr) << name;
    in->value(text);
}

// Runs the widget's callback without a mouse event. It returns when the callback does, so a button
// that opens a modal window holds the calling step here until later steps close that window.
void press(Fl_Window* w, const char* label) {
    Fl_Widget* b = find_labelled(w, label);
    ASSERT_NE(b, nullptr) << label;
    b->do_callback();
}

// The message box over the dialog, if one is open: its text.
std::string open_message(Fl_Window* dialog) {
    for (Fl_Window* m = Fl::first_window(); m != nullptr; m = Fl::next_window(m)) {
        if (m == dialog || !m->shown()) continue;
        // The length test passes over boxes with short labels, so that the text found is the
        // message itself.
        if (Fl_Widget* text = find_widget(m, [](Fl_Widget* wd) {
                return dynamic_cast<Fl_Box*>(wd) != nullptr && wd->label() != nullptr && std::strlen(wd->label()) > 10;
            }))
            return text->label();
    }
    // Empty means that no message is open yet; the waiting step takes it as a reason to try again
    // on the next tick.
    return {};
}

// Null if the label is missing or belongs to another kind of widget; callers use the result
// unchecked.
Fl_Input* input_named(Fl_Window* w, const char* name) { return dynamic_cast<Fl_Input*>(find_labelled(w, name)); }

// How far a field's text is scrolled to the left, in pixels.
struct ScrollOf : Fl_Input {
    // xscroll() is protected in Fl_Input_. Naming it through this derived class is allowed, and
    // the member pointer then works on any Fl_Input_, so no ScrollOf object is ever made.
    static int of(const Fl_Input_& in) { return (in.*(&ScrollOf::xscroll))(); }
};

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the first test points TMPDIR into its own folder.
        static const fs::path base = fs::temp_directory_path();
        // The process id keeps test processes that run at the same time out of each other's
        // folders; what an earlier process with the same id left is removed next.
        root_ = base / ("shell-window-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "out");
        // With HOME moved and XDG_CONFIG_HOME unset, the settings file lies in root_/home/.config,
        // where remember() writes it and the tests read it, and the user's own settings stay
        // untouched.
        setenv("HOME", (root_ / "home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        unsetenv("BRENMOOR_DIALOG_ANSWERS");

        // The terrain is one static object for the whole process, so each test fills it afresh.
        ServedTerrain& t = served_terrain();
        t.info.Width = 3;
        t.info.Height = 2;
        t.info.MinElevation = 10.0;
        t.info.MaxElevation = 13.0;
        // Width times height values, 3 * 2 = 6, from the minimum 10 to the maximum 13.
        // serve_heights copies as many as it is asked for without checking, so this must hold at
        // least that many.
        t.heights = {10.0f, 10.5f, 11.0f, 12.0f, 12.2f, 13.0f};
    }
    void TearDown() override {
        // The function may hold references to locals of the test body, which are gone by now, so
        // it must not outlive the test.
        served_terrain().while_serving_heights = nullptr;
        fs::remove_all(root_);
    }

    // Remembered values for the next export, as a settings file.
    void remember(const std::string& lines) {
        // The same path under HOME from which the export test reads the settings back.
        const fs::path folder = root_ / "home" / ".config" / "Orvalin" / "Brenmoor";
        fs::create_directories(folder);
        // Opening truncates the file, so each call replaces all remembered values. The temporary
        // stream closes at the end of the statement, which puts the text on disk before the
        // plug-in runs. Each line in `lines` must bring its own newline.
        std::ofstream(folder / "settings.ini") << "[TesselationPlugin]\n" << lines;
    }

    fs::path root_;
};

// The steps are only queued here; they run inside plugin.run(), from the ticks of whichever modal
// loop is waiting. They share the locals below by reference, which works because run() returns
// before those go out of scope.
TEST_F(Window, DrivenFromInsideExportsWithTheChosenValues) {
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    // Also catches a module that did not load, since load_plugin then leaves every function null.
    ASSERT_NE(plugin.run, nullptr);
    // init gets the address of this table, so it stays in scope until run() has returned.
    const HostServices table = serving_table();
    plugin.init(&table);

    const std::string chosen = (root_ / "out" / "land").string(); // no extension typed
    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    std::string shown_message;
    int x = 0, y = 0, w = 0, h = 0;
    Fl_Color swatch_before = 0;

    // The condition also stores the window, and the later steps use that pointer.
    steps.wait("the dialog", [&] { return (dialog = find_window(kCaption)) != nullptr; });
    steps.act("note its place, type a bad scale, press OK", [&] {
        // Noted before anything is pressed, so this is the place and size the dialog opened with.
        x = dialog->x(), y = dialog->y(), w = dialog->w(), h = dialog->h();
        set_input(dialog, "VertScalingEdit", "abc");
        press(dialog, "OK"); // opens the message box: returns when a later step closes it
    });
    // The condition does the work itself: it reads the text and closes the box in the tick that
    // finds it. Until then it returns false and is asked again on the next tick.
    steps.wait("the message box", [&] {
        for (Fl_Window* m = Fl::first_window(); m != nullptr; m = Fl::next_window(m)) {
            if (m == dialog) continue;
            if (Fl_Widget* text = find_widget(m, [](Fl_Widget* wd) {
                    return dynamic_cast<Fl_Box*>(wd) != nullptr && wd->label() != nullptr && std::strlen(wd->label()) > 10;
                })) {
                shown_message = text->label();
                press(m, "OK");
                return true;
            }
        }
        return false;
    });
    steps.wait("the dialog again", [&] { return Fl::first_window() == dialog || find_window(kCaption) != nullptr; });
    steps.act("fill the fields and open the save dialog", [&] {
        set_input(dialog, "VertScalingEdit", "2.5");
        set_input(dialog, "HorzScalingEdit", "10");
        set_input(dialog, "ToleranceSpinEdit", "0");
        set_input(dialog, "PolygonsSpinEdit", "5");
        press(dialog, "...");
    });
    // Both the window and its name field must be found before anything is changed, so a false
    // return leaves nothing half done.
    steps.wait("the save dialog", [&] {
        Fl_Window* chooser = find_window("Save As");
        if (chooser == nullptr) return false;
        auto* name = find_kind<Fl_File_Input>(chooser);
        if (name == nullptr) return false;
        name->value(chosen.c_str());
        press(chooser, "OK");
        return true;
    });
    // The chooser must be gone before the next step presses another button of the dialog.
    steps.wait("the dialog after the save dialog", [&] { return find_window("Save As") == nullptr; });
    steps.act("open the colour picker", [&] {
        // Read before the picker opens, since choosing red there is meant to change the stored
        // colour.
        swatch_before = find_labelled(dialog, "BackgroundShape")->color();
        press(dialog, "Background Colour");
    });
    steps.wait("the colour picker", [&] {
        Fl_Window* picker = find_window("Color");
        if (picker == nullptr) return false;
        auto* chooser = find_kind<Fl_Color_Chooser>(picker);
        if (chooser == nullptr) return false;
        chooser->rgb(1.0, 0.0, 0.0);
        press(picker, "OK");
        return true;
    });
    steps.wait("the dialog after the colour picker", [&] { return find_window("Color") == nullptr; });
    // An action counts as done before it starts, so the steps are finished even though the dialog
    // closes during this press.
    steps.act("press OK", [&] { press(dialog, "OK"); });
    steps.start();

    const int result = plugin.run();
    // Checked before the results: after a timeout the windows were hidden by force, and the values
    // below would say nothing.
    ASSERT_FALSE(steps.timed_out()) << "gave up waiting for " << steps.waiting_for();
    ASSERT_TRUE(steps.finished());
    EXPECT_EQ(result, 1);

    // As designed on the screen, sized to its controls.
    EXPECT_EQ(x, 188);
    EXPECT_EQ(y, 104);
    EXPECT_EQ(w, 329);
    EXPECT_EQ(h, 305);
    EXPECT_EQ(shown_message, "Please enter valid numeric data for scaling parameters");
    EXPECT_EQ(swatch_before, fl_rgb_color(0, 0, 0)) << "the stored black";

    // The default extension was added, and the file is a TIN.
    const std::string tin = read_file(root_ / "out" / "land.tin");
    // rfind with position 0 can match only at the start, so this asks whether the file begins with
    // "t ".
    EXPECT_EQ(tin.rfind("t ", 0), 0u) << tin;
    const std::string settings = read_file(root_ / "home" / ".config" / "Orvalin" / "Brenmoor" / "settings.ini");
    // The newline belongs to each pattern: without it "Polygons=5" would also be found in
    // "Polygons=50".
    EXPECT_NE(settings.find("Tolerance=0\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("Polygons=5\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("VertScaling=2.5\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("HorzScaling=10\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("BackgroundColor=255\n"), std::string::npos) << "red is 0x0000FF\n" << settings;
    EXPECT_NE(settings.find("OutputFile=\"" + chosen + ".tin\"\n"), std::string::npos) << settings;
}

// One focused widget and what Enter does there. With `exports` false and `opens` null, Enter
// itself closes the dialog without an export.
struct EnterCase {
    const char* name;
    const char* focus;      // the label of the widget that has the focus
    bool exports;           // Enter pressed OK
    const char* opens;      // or the window that it opened, closed again by Cancel
};

// Enter presses the button that has the focus; in a field, it presses OK.
TEST_F(Window, EnterPressesTheFocusedButtonElseOk) {
    const EnterCase cases[] = {
        {"Cancel", "Cancel", false, nullptr},
        {"Background Colour", "Background Colour", false, "Color"},
        {"the polygons field", "PolygonsSpinEdit", true, nullptr},
        {"the tolerance field", "ToleranceSpinEdit", true, nullptr},
        {"the horizontal scale", "HorzScalingEdit", true, nullptr},
        {"the vertical scale", "VertScalingEdit", true, nullptr},
        {"the texture name", "VRMLOverlayFileEdit", true, nullptr},
    };
    // The module is loaded and initialised once, and then run once for each case.
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    ASSERT_NE(plugin.run, nullptr);
    const HostServices table = serving_table();
    plugin.init(&table);
    for (const EnterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root_ / "out" / "keys.tin";
        // Removed first, so that the file's existence after the run tells of this case alone.
        fs::remove(out);
        // Written again for each case, because a run may store settings of its own. With the
        // output name remembered, OK can export without a visit to the save dialog.
        remember("OutputFile=\"" + out.string() + "\"\n");
        // New for each case: the destructor removes the tick still due, which would otherwise fire
        // in the next case's loops with a dead object.
        TimeoutSteps steps;
        Fl_Window* dialog = nullptr;
        bool opened = false;
        steps.wait("the dialog", [&] { return (dialog = find_window(kCaption)) != nullptr; });
        steps.act("Enter", [&] { press_key(dialog, find_labelled(dialog, c.focus), FL_Enter); });
        // Here the Enter step is still inside the nested loop of the window it opened, until
        // Cancel ends that loop. The dialog then stays open and needs its own Cancel.
        if (c.opens != nullptr) {
            steps.wait("the window that Enter opened", [&] {
                Fl_Window* w = find_window(c.opens);
                if (w == nullptr) return false;
                opened = true;
                press(w, "Cancel");
                return true;
            });
            steps.wait("the dialog again", [&] { return find_window(c.opens) == nullptr; });
            steps.act("Cancel", [&] { press(dialog, "Cancel"); });
        }
        // If Enter did nothing, this wait runs into the deadline, which hides the windows and lets
        // run() return. If the dialog closes, run() may return before another tick sees it, so the
        // case checks timed_out() and not finished().
        steps.wait("the dialog closed", [&] { return find_window(kCaption) == nullptr; });
        steps.start(0.05, 5.0);
        const int result = plugin.run();
        // Not an assertion, so the remaining cases still run after a failure.
        EXPECT_FALSE(steps.timed_out()) << "gave up waiting for " << steps.waiting_for();
        EXPECT_EQ(result, c.exports ? 1 : 0);
        EXPECT_EQ(fs::exists(out), c.exports);
        if (c.opens != nullptr) {
            EXPECT_TRUE(opened);
        }
    }
}

// The Up and Down keys step a spin edit by one and leave the focus there;
// typing keeps it a whole number of 32 bits; a close that the check refuses leaves every field as it was; a long
// number shows from its start.
TEST_F(Window, FieldsStepByKeysAndKeepWhatTheyShow) {
    // The float nearest to 0.1, written with 15 digits: long enough to show whether the field
    // scrolls away from its start.
    remember("VertScaling=0.100000001490116\n");
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    ASSERT_NE(plugin.run, nullptr);
    const HostServices table = serving_table();
    plugin.init(&table);

    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    Fl_Input* tolerance = nullptr;
    Fl_Input* polygons = nullptr;
    Fl_Input* vertical = nullptr;
    std::string stepped, typed, message, after_refusal;
    int scroll_at_open = -1, scroll_after_refusal = -1;
    bool focus_kept = false;
    steps.wait("the dialog drawn", [&] {
        dialog = find_window(kCaption);
        // No damage means that the window has been drawn. A field works out its scroll when it
        // draws, so reading it earlier would prove nothing.
        return dialog != nullptr && dialog->damage() == 0;
    });
    steps.act("step the spin edits by their keys", [&] {
        tolerance = input_named(dialog, "ToleranceSpinEdit");
        polygons = input_named(dialog, "PolygonsSpinEdit");
        vertical = input_named(dialog, "VertScalingEdit");
        scroll_at_open = ScrollOf::of(*vertical);
        // Two steps up and, below, one down: the expected "12 499" means that the fields opened
        // with 10 and 500.
        press_key(dialog, tolerance, FL_Up);
        press_key(dialog, tolerance, FL_Up);
        focus_kept = Fl::focus() == tolerance;
        press_key(dialog, polygons, FL_Down);
        focus_kept = focus_kept && Fl::focus() == polygons;
        // Copied now, since the typing below overwrites both fields.
        stepped = std::string(tolerance->value()) + " " + polygons->value();
        // What FLTK's whole-number field takes besides: a hexadecimal
        // prefix and more digits than 32 bits hold.
        set_input(dialog, "PolygonsSpinEdit", "0");
        // The cursor goes behind the 0, so an accepted x would begin "0x1". The x is refused and
        // the 1 taken, which leaves "01".
        polygons->position(1);
        for (const int key : {'x', '1'}) press_key(dialog, polygons, key);
        set_input(dialog, "ToleranceSpinEdit", "214748364");
        // Behind the ninth digit. An 8 would make 2147483648, one more than 32 signed bits hold,
        // and is refused; the 7 makes 2147483647, the largest that fits.
        tolerance->position(9);
        for (const int key : {'8', '7'}) press_key(dialog, tolerance, key);
        typed = std::string(tolerance->value()) + " " + polygons->value();
        // A plain value again, to be found unchanged after the refused close.
        set_input(dialog, "ToleranceSpinEdit", "12");
    });
    steps.act("empty a spin edit, spoil a scale, press OK", [&] {
        // Left empty on purpose: the refusal must not fill in a number for it.
        polygons->value("");
        set_input(dialog, "HorzScalingEdit", "abc");
        press(dialog, "OK");
    });
    steps.wait("the message box", [&] {
        message = open_message(dialog);
        if (message.empty()) return false;
        for (Fl_Window* m = Fl::first_window(); m != nullptr; m = Fl::next_window(m)) {
            // The dialog has an OK button too, so it is left out of the search. The loop stops
            // after the press because closing the box changes the window list it walks.
            if (m != dialog && find_labelled(m, "OK") != nullptr) {
                press(m, "OK");
                break;
            }
        }
        return true;
    });
    // The message box must be gone and the dialog redrawn, so that the scroll read next belongs to
    // the latest drawing.
    steps.wait("the dialog drawn again", [&] { return Fl::first_window() == dialog && dialog->damage() == 0; });
    steps.act("look, then cancel", [&] {
        // The bars make an empty field visible: the emptied polygons field shows as two bars in a
        // row.
        after_refusal = std::string(tolerance->value()) + "|" + polygons->value() + "|" + vertical->value() + "|" +
                        input_named(dialog, "HorzScalingEdit")->value();
        scroll_after_refusal = ScrollOf::of(*vertical);
        press(dialog, "Cancel");
    });
    steps.start(0.05, 10.0);
    EXPECT_EQ(plugin.run(), 0);
    ASSERT_FALSE(steps.timed_out()) << "gave up waiting for " << steps.waiting_for();
    EXPECT_EQ(stepped, "12 499");
    EXPECT_EQ(typed, "2147483647 01");
    EXPECT_TRUE(focus_kept);
    EXPECT_EQ(message, "Please enter valid numeric data for scaling parameters");
    EXPECT_EQ(after_refusal, "12||0.100000001490116|abc");
    EXPECT_EQ(scroll_at_open, 0);
    EXPECT_EQ(scroll_after_refusal, 0);
}

// The save dialog offers the form's three filters, and a name typed without
// an extension takes that of the filter chosen.
TEST_F(Window, SaveDialogOffersTheFormFiltersAndAddsTheChosenExtension) {
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    ASSERT_NE(plugin.run, nullptr);
    const HostServices table = serving_table();
    plugin.init(&table);

    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    std::vector<std::string> offered;
    // Starts at a value that is no index, so a step that never ran can't pass for the first filter
    // being selected.
    int selected_at_open = -1;
    std::string chosen;
    steps.wait("the dialog", [&] { return (dialog = find_window(kCaption)) != nullptr; });
    steps.act("open the save dialog", [&] { press(dialog, "..."); });
    steps.wait("the save dialog", [&] {
        Fl_Window* chooser = find_window("Save As");
        if (chooser == nullptr) return false;
        auto* filters = find_kind<Fl_Choice>(chooser);
        auto* name = find_kind<Fl_File_Input>(chooser);
        if (filters == nullptr || name == nullptr) return false;
        // A menu's size() counts the item that ends it, so the loop stops one short: three filters
        // give a size of 4.
        for (int i = 0; i + 1 < filters->size(); ++i) offered.push_back(filters->text(i) ? filters->text(i) : "");
        selected_at_open = filters->value();
        // value() only moves the selection; the callback has to be run by hand for the chooser to
        // learn of it. Both come before OK, which adds the extension of the filter then in force,
        // here that of index 1, ".obj".
        filters->value(1);
        filters->do_callback();
        name->value((root_ / "out" / "land").c_str());
        press(chooser, "OK");
        return true;
    });
    steps.wait("the save dialog closed", [&] { return find_window("Save As") == nullptr; });
    steps.act("read the field, cancel", [&] {
        // The field already holds the completed name, so the extension can be checked without an
        // export, and the dialog is cancelled.
        chosen = input_named(dialog, "OutputFileEdit")->value();
        press(dialog, "Cancel");
    });
    steps.start(0.05, 10.0);
    EXPECT_EQ(plugin.run(), 0);
    ASSERT_FALSE(steps.timed_out()) << "gave up waiting for " << steps.waiting_for();
    EXPECT_EQ(offered, (std::vector<std::string>{"TIN (*.tin)", "Object (*.obj)", "VRML (*.wrl)"}));
    EXPECT_EQ(selected_at_open, 0);
    EXPECT_EQ(chosen, (root_ / "out" / "land.obj").string());
}

// Every one-line label's text ends inside its designed box: nothing is
// drawn between the box's right edge and the control beside it, and some of
// the text is drawn inside the box.
TEST_F(Window, LabelsEndInsideTheirBoxes) {
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    ASSERT_NE(plugin.run, nullptr);
    const HostServices table = serving_table();
    plugin.init(&table);

    // The designed boxes come from this layout and the drawn pixels from the real window, so the
    // test compares the two.
    const FormLayout& layout = vrml_form_layout();
    std::vector<std::string> problems;
    int looked_at = 0;
    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    steps.wait("the dialog drawn", [&] {
        dialog = find_window(kCaption);
        return dialog != nullptr && dialog->damage() == 0;
    });
    steps.act("look at the labels, cancel", [&] {
        // flush() issues any drawing still pending and XSync waits until the server has carried it
        // out; otherwise the image could miss some of the text.
        Fl::flush();
        XSync(fl_display, False);
        XImage* image = XGetImage(fl_display, fl_xid(dialog), 0, 0, static_cast<unsigned>(dialog->w()),
                                  static_cast<unsigned>(dialog->h()), AllPlanes, ZPixmap);
        // A failure leaves only this step, before its Cancel; the run then ends at the deadline.
        ASSERT_NE(image, nullptr);
        for (const ControlLayout& c : layout.controls) {
            if (c.kind != ControlKind::Label || c.word_wrap) continue;
            const ControlLayout* parent = layout.find(c.parent);
            // Control positions are relative to their parent. One parent's offset is added, so the
            // parent's own position must already be relative to the dialog, as the image is.
            const int left = parent->left + c.left;
            const int right = left + c.width; // the first column past the box
            const int top = parent->top + c.top;
            // The space to check ends at the parent's right edge, or sooner, at the nearest
            // control to the right on the same height.
            int next = parent->left + parent->width;
            for (const ControlLayout& o : layout.controls) {
                // True if the two share at least one row. A label at top 10 with height 13 covers
                // rows 10 to 22, so a control at top 23 is not beside it.
                const bool beside = o.top < c.top + c.height && c.top < o.top + o.height;
                // A control that starts exactly at the box's right edge makes `next` equal to
                // `right`, and then there is no column past the box to check.
                if (&o != &c && o.parent == c.parent && beside && o.left >= c.left + c.width)
                    next = std::min(next, parent->left + o.left);
            }
            // The background is sampled three rows above the box, in the first column past it, so
            // this pixel must be free of drawing. Taking it from the image avoids assuming a
            // colour or a pixel format.
            const unsigned long background = XGetPixel(image, right, top - 3);
            bool inside = false;
            for (int y = top; y < top + c.height; ++y) {
                for (int x = left; x < right; ++x) inside = inside || XGetPixel(image, x, y) != background;
                for (int x = right; x < next; ++x) {
                    if (XGetPixel(image, x, y) != background) {
                        problems.push_back(std::string(c.text) + " drawn at " + std::to_string(x) + "," +
                                           std::to_string(y) + ", past its box (" + std::to_string(right) + ")");
                        // Ends the loop over the rows as well, so a label is reported once and not
                        // for each stray pixel.
                        y = top + c.height;
                        break;
                    }
                }
            }
            if (!inside) problems.push_back(std::string(c.text) + " not drawn in its box");
            // Counted so that an empty list of problems can't come from having looked at no
            // labels.
            ++looked_at;
        }
        XDestroyImage(image);
        press(dialog, "Cancel");
    });
    steps.start(0.05, 10.0);
    plugin.run();
    ASSERT_FALSE(steps.timed_out()) << "gave up waiting for " << steps.waiting_for();
    EXPECT_EQ(looked_at, 5);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// The image of the cursor that the pointer shows at (x, y) on the screen.
std::vector<unsigned long> cursor_at(int x, int y) {
    // With no source window the pointer moves from wherever it is, and with the root as
    // destination x and y are screen coordinates. The XSync makes sure that it has moved before
    // the cursor is read.
    XWarpPointer(fl_display, 0, RootWindow(fl_display, fl_screen), 0, 0, 0, 0, x, y);
    XSync(fl_display, False);
    std::vector<unsigned long> image;
    if (XFixesCursorImage* c = XFixesGetCursorImage(fl_display)) {
        image.assign(c->pixels, c->pixels + static_cast<std::size_t>(c->width) * c->height);
        // The size is added because pixels alone don't tell shapes apart: 16 by 24 and 24 by 16
        // both have 384, but give 1048600 and 1572880 here.
        image.push_back(static_cast<unsigned long>(c->width) << 16 | c->height);
        XFree(c);
    }
    // Empty if the server gave no image, so a caller must check for that before comparing two
    // results.
    return image;
}

// The watch cursor's image, shown over a window of the test's own.
std::vector<unsigned long> watch_cursor() {
    const Cursor watch = XCreateFontCursor(fl_display, XC_watch);
    XSetWindowAttributes a{};
    // Keeps a window manager from placing or framing the window, so that it appears exactly where
    // asked.
    a.override_redirect = True;
    a.cursor = watch;
    // `::Window` is the X type; the plain name means the test fixture here. The window covers 700
    // to 739 across and 500 to 539 down, clear of the dialog, which ends at 188 + 329 = 517 and
    // 104 + 305 = 409. An input-only window draws nothing but still shows its cursor.
    const ::Window w = XCreateWindow(fl_display, RootWindow(fl_display, fl_screen), 700, 500, 40, 40, 0, 0, InputOnly,
                                   CopyFromParent, CWOverrideRedirect | CWCursor, &a);
    XMapRaised(fl_display, w);
    // The middle of the window. The image is taken before the window and the cursor are destroyed.
    const std::vector<unsigned long> image = cursor_at(720, 520);
    XDestroyWindow(fl_display, w);
    XFreeCursor(fl_display, watch);
    XSync(fl_display, False);
    return image;
}

// While the export works (the host is asked for the heights), the place
// where the dialog was, under the pointer that pressed OK, shows the
// hourglass; after the export it does not.
TEST_F(Window, HourglassWhileTheExportWorks) {
    // With a name remembered, OK starts the export at once and no save dialog covers the place
    // looked at.
    remember("OutputFile=\"" + (root_ / "out" / "busy.tin").string() + "\"\n");
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    ASSERT_NE(plugin.run, nullptr);
    const HostServices table = serving_table();
    plugin.init(&table);

    int event_base = 0, error_base = 0;
    std::vector<unsigned long> watch, over_ok_during, over_ok_after;
    int ok_x = 0, ok_y = 0;
    // Called from serve_heights, in the middle of the export. It reads ok_x and ok_y by reference,
    // and these are set before OK is pressed.
    served_terrain().while_serving_heights = [&] { over_ok_during = cursor_at(ok_x, ok_y); };
    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    steps.wait("the dialog", [&] { return (dialog = find_window(kCaption)) != nullptr; });
    steps.act("point at OK and press it", [&] {
        // XFixes has to be queried before its other calls are used. It is done in a step because
        // the dialog's opening has set up the display connection by then.
        ASSERT_TRUE(XFixesQueryExtension(fl_display, &event_base, &error_base));
        watch = watch_cursor();
        Fl_Widget* ok = find_labelled(dialog, "OK");
        // A widget's position is relative to its window, so the dialog's own place is added to get
        // the middle of the button on the screen.
        ok_x = dialog->x() + ok->x() + ok->w() / 2;
        ok_y = dialog->y() + ok->y() + ok->h() / 2;
        // watch_cursor() left the pointer at its own window, so it is brought to OK here; press()
        // runs the callback without moving it.
        XWarpPointer(fl_display, 0, RootWindow(fl_display, fl_screen), 0, 0, 0, 0, ok_x, ok_y);
        press(dialog, "OK");
    });
    steps.start(0.05, 10.0);
    EXPECT_EQ(plugin.run(), 1);
    ASSERT_FALSE(steps.timed_out()) << "gave up waiting for " << steps.waiting_for();
    over_ok_after = cursor_at(ok_x, ok_y);
    // Two failed readings would both be empty and compare equal, so the reference image must exist
    // before the comparison counts.
    ASSERT_FALSE(watch.empty());
    EXPECT_TRUE(over_ok_during == watch) << "no hourglass while the export works";
    EXPECT_FALSE(over_ok_after == watch) << "the hourglass stayed after the export";
}

} // namespace
