// The real FLTK dialog, opened by the module under a virtual display and
// driven from inside through FLTK timeouts: its place and size, the message
// of the close check, the save dialog with its default extension, the colour
// picker, and an export confirmed with OK.
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Color_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/window/FltkDriver.h"

// Under the leak checker: the font library keeps its caches until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace fs = std::filesystem;

constexpr const char* kCaption = "Polygon Optimization Parameters";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void set_input(Fl_Window* w, const char* name, const char* text) {
    auto* in = dynamic_cast<Fl_Input*>(find_labelled(w, name));
    ASSERT_NE(in, nullptr) << name;
    in->value(text);
}

void press(Fl_Window* w, const char* label) {
    Fl_Widget* b = find_labelled(w, label);
    ASSERT_NE(b, nullptr) << label;
    b->do_callback();
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("shell-window-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "out");
        setenv("HOME", (root_ / "home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        unsetenv("BRENMOOR_DIALOG_ANSWERS");

        ServedTerrain& t = served_terrain();
        t.info.Width = 3;
        t.info.Height = 2;
        t.info.MinElevation = 10.0;
        t.info.MaxElevation = 13.0;
        t.heights = {10.0f, 10.5f, 11.0f, 12.0f, 12.2f, 13.0f};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(Window, DrivenFromInsideExportsWithTheChosenValues) {
    LoadedPlugin plugin = load_plugin(VRML_KPN);
    ASSERT_NE(plugin.run, nullptr);
    const HostServices table = serving_table();
    plugin.init(&table);

    const std::string chosen = (root_ / "out" / "land").string(); // no extension typed
    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    std::string shown_message;
    int x = 0, y = 0, w = 0, h = 0;
    Fl_Color swatch_before = 0;

    steps.wait("the dialog", [&] { return (dialog = find_window(kCaption)) != nullptr; });
    steps.act("note its place, type a bad scale, press OK", [&] {
        x = dialog->x(), y = dialog->y(), w = dialog->w(), h = dialog->h();
        set_input(dialog, "VertScalingEdit", "abc");
        press(dialog, "OK"); // opens the message box: returns when a later step closes it
    });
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
    steps.wait("the save dialog", [&] {
        Fl_Window* chooser = find_window("Save As");
        if (chooser == nullptr) return false;
        auto* name = find_kind<Fl_File_Input>(chooser);
        if (name == nullptr) return false;
        name->value(chosen.c_str());
        press(chooser, "OK");
        return true;
    });
    steps.wait("the dialog after the save dialog", [&] { return find_window("Save As") == nullptr; });
    steps.act("open the colour picker", [&] {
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
    steps.act("press OK", [&] { press(dialog, "OK"); });
    steps.start();

    const int result = plugin.run();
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
    EXPECT_EQ(tin.rfind("t ", 0), 0u) << tin;
    const std::string settings = read_file(root_ / "home" / ".config" / "Orvalin" / "Brenmoor" / "settings.ini");
    EXPECT_NE(settings.find("Tolerance=0\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("Polygons=5\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("VertScaling=2.5\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("HorzScaling=10\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("BackgroundColor=255\n"), std::string::npos) << "red is 0x0000FF\n" << settings;
    EXPECT_NE(settings.find("OutputFile=\"" + chosen + ".tin\"\n"), std::string::npos) << settings;
}

} // namespace
