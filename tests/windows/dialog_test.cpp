// The native Win32 dialog under Wine, driven from the host's second thread
// as a user would: where its controls are, the close check's messages, the
// keys, the fields, and the system's save dialog and colour picker.
#include <algorithm>
#include <sstream>

#include "parameters/FormLayout.h"
#include "windows/wine_host.h"

namespace {

using namespace windows_test;

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct Box {
    int left, top, width, height;
};

// Where the table puts a control, in the dialog's client area.
Box designed(const ControlLayout& c) {
    Box b{c.left, c.top, c.width, c.height};
    if (!c.parent.empty()) {
        const ControlLayout* parent = vrml_form_layout().find(c.parent);
        b.left += parent->left;
        b.top += parent->top;
    }
    return b;
}

// The left edge of the control to the right of a label in the same parent.
int next_on_the_right(const ControlLayout& label) {
    int right = 1 << 20;
    for (const ControlLayout& c : vrml_form_layout().controls) {
        const bool beside = c.top < label.top + label.height && label.top < c.top + c.height;
        if (&c != &label && c.parent == label.parent && beside && c.left >= label.left + label.width)
            right = std::min(right, designed(c).left);
    }
    return right;
}

TEST(WindowsDialog, LaidOutFromTheFormTable) {
    WineSandbox box;
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain), "layout\nclose\n", {"--reset-settings"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string layout = joined(r.out, "layout ");
    // Placed as designed, not centred, its client area sized to the controls.
    EXPECT_EQ(lines_starting(layout, "window 188 104 ").size(), 1u) << layout;
    EXPECT_TRUE(has_line(layout, "client 329 305")) << layout;
    EXPECT_TRUE(has_line(layout, "font MS Sans Serif -11")) << layout;
    EXPECT_TRUE(has_line(layout, "other-fonts none")) << "every control takes the dialog's font\n" << layout;
    EXPECT_TRUE(has_line(layout, "default OKButton")) << layout;
    EXPECT_TRUE(has_line(layout, "readonly OutputFileEdit")) << layout;
    // The stored tab order: within a group the polygons before the tolerance
    // and the horizontal scale before the vertical one.
    EXPECT_TRUE(has_line(layout, "taborder OKButton CancelButton VRMLOverlayFileEdit SetBackgroundButton "
                                 "PolygonsSpinEdit ToleranceSpinEdit HorzScalingEdit VertScalingEdit OutputFileEdit "
                                 "Button1"))
        << layout;

    for (const ControlLayout& c : vrml_form_layout().controls) {
        const std::vector<std::string> rows = lines_starting(layout, "control " + std::string(c.name) + " ");
        ASSERT_EQ(rows.size(), 1u) << c.name;
        const std::vector<std::string> w = words(rows[0]);
        ASSERT_GE(w.size(), 6u) << rows[0];
        const Box want = designed(c);
        const Box got{std::stoi(w[2]), std::stoi(w[3]), std::stoi(w[4]), std::stoi(w[5])};
        EXPECT_EQ(got.left, want.left) << rows[0];
        EXPECT_EQ(got.top, want.top) << rows[0];
        if (c.kind == ControlKind::Label && !c.word_wrap) {
            // Sized to its text in the font at hand, which must not run into
            // the control to its right.
            EXPECT_GT(got.width, 0) << rows[0];
            EXPECT_LT(got.left + got.width, next_on_the_right(c)) << rows[0];
        } else {
            EXPECT_EQ(got.width, want.width) << rows[0];
            EXPECT_EQ(got.height, want.height) << rows[0];
        }
        if (c.kind == ControlKind::GroupBox || c.kind == ControlKind::Label || c.kind == ControlKind::Button) {
            EXPECT_TRUE(has_line(layout, "text " + std::string(c.name) + "=" + std::string(c.text))) << c.name;
        }
    }
}

struct CloseCheckCase {
    const char* name;
    const char* fields; // script lines before OK
    const char* shown;
};

// One export per case, all in one run of the host: OK shows the first
// problem and the dialog stays; Cancel then closes it, whatever it holds.
TEST(WindowsDialog, CloseCheckShowsTheFirstProblemOnly) {
    const std::string scale = "Please enter valid numeric data for scaling parameters";
    const std::string output = "Please enter an output file";
    const CloseCheckCase cases[] = {
        {"bad vertical scale and no output file", "set VertScalingEdit 1,5\n", scale.c_str()},
        {"bad horizontal scale", "set HorzScalingEdit x\n", scale.c_str()},
        {"empty scale", "set VertScalingEdit \n", scale.c_str()},
        {"scale beyond a float", "set HorzScalingEdit 1e39\n", scale.c_str()},
        {"no output file", "", output.c_str()},
        {"no output file, empty texture", "set VRMLOverlayFileEdit \n", output.c_str()},
    };
    std::string script;
    for (const CloseCheckCase& c : cases)
        script += std::string(c.fields) + "press OKButton\nanswer ok\npress CancelButton\n";
    WineSandbox box;
    const HostResult r =
        box.run_windows(box.file("t.fgrid", kSmallTerrain), script,
                        {"--reset-settings", "--runs", std::to_string(std::size(cases)), "--dump-settings"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> boxes = lines_starting(r.out, "box ");
    ASSERT_EQ(boxes.size(), std::size(cases)) << r.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(boxes[i].substr(boxes[i].find('|') + 1), std::string(cases[i].shown) + " -> ok") << cases[i].name;
    }
    EXPECT_EQ(lines_starting(r.out, "result: 0").size(), std::size(cases)) << r.out;
    EXPECT_EQ(lines_starting(r.out, "closed").size(), std::size(cases)) << r.out;
    EXPECT_TRUE(has_line(r.out, "settings none")) << "nothing saved";
}

// Enter presses OK (the default button); Escape does nothing.
TEST(WindowsDialog, EnterIsOkAndEscapeIsNothing) {
    WineSandbox box;
    const std::string out = windows_path(box.out_folder() / "keys.obj");
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                         "press Button1\nsave " + out + "\n"
                                         "key VertScalingEdit escape\n"
                                         "show VertScalingEdit\n"
                                         "key HorzScalingEdit enter\n",
                                         {"--reset-settings"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "value VertScalingEdit=1")) << "the dialog stayed open after Escape\n" << r.out;
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.out;
    EXPECT_FALSE(read_file(box.out_folder() / "keys.obj").empty()) << "the output file";
}

// Typing reaches the fields but not the read-only output field; the spin
// edits step by one, with no bounds.
TEST(WindowsDialog, FieldsTypingAndSpinArrows) {
    WineSandbox box;
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                         "type OutputFileEdit C:\\x.tin\n"
                                         "type VRMLOverlayFileEdit 2\n"
                                         "spin ToleranceSpinEdit up\n"
                                         "spin ToleranceSpinEdit up\n"
                                         "spin PolygonsSpinEdit down\n"
                                         "set HorzScalingEdit -2147483647\n"
                                         "set VertScalingEdit 0\n"
                                         "show OutputFileEdit\nshow VRMLOverlayFileEdit\n"
                                         "show ToleranceSpinEdit\nshow PolygonsSpinEdit\n"
                                         "set PolygonsSpinEdit -1\nspin PolygonsSpinEdit down\nshow PolygonsSpinEdit\n"
                                         "close\n",
                                         {"--reset-settings"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(joined(r.out, "value "),
              "OutputFileEdit=\n"
              "VRMLOverlayFileEdit=texture.jpg2\n"
              "ToleranceSpinEdit=12\n"
              "PolygonsSpinEdit=499\n"
              "PolygonsSpinEdit=-2\n")
        << r.out;
    EXPECT_TRUE(has_line(r.out, "result: 0"));
}

// The spin edits take only what a whole number can hold, typed or pasted; a
// close that the check refuses leaves every field as it was; the export
// gets the numbers shown.
TEST(WindowsDialog, SpinEditsTakeOnlyWholeNumbers) {
    WineSandbox box;
    const std::string out = windows_path(box.out_folder() / "spin.tin");
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                         "type ToleranceSpinEdit x\nshow ToleranceSpinEdit\n"
                                         "set ToleranceSpinEdit \ntype ToleranceSpinEdit 5x-\nshow ToleranceSpinEdit\n"
                                         "paste ToleranceSpinEdit 1a\npaste ToleranceSpinEdit 99999999999\n"
                                         "show ToleranceSpinEdit\n"
                                         "type PolygonsSpinEdit -\npaste PolygonsSpinEdit  7\nshow PolygonsSpinEdit\n"
                                         "set PolygonsSpinEdit \ntype PolygonsSpinEdit -\n"
                                         "press Button1\nsave " + out + "\n"
                                         "set HorzScalingEdit abc\npress OKButton\nanswer ok\n"
                                         "show ToleranceSpinEdit\nshow PolygonsSpinEdit\nshow HorzScalingEdit\n"
                                         "set HorzScalingEdit 30\ntype PolygonsSpinEdit 7\npress OKButton\n",
                                         {"--reset-settings", "--dump-settings"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(driver_errors(r), "") << r.out;
    EXPECT_EQ(joined(r.out, "value "),
              "ToleranceSpinEdit=10\n"
              "ToleranceSpinEdit=5\n"
              "ToleranceSpinEdit=5\n"
              "PolygonsSpinEdit=5007\n"
              "ToleranceSpinEdit=5\n"
              "PolygonsSpinEdit=-\n"
              "HorzScalingEdit=abc\n")
        << r.out;
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "setting Tolerance REG_DWORD 5")) << r.out;
    EXPECT_TRUE(has_line(r.out, "setting Polygons REG_DWORD -7")) << r.out;
}

// The system's save dialog: cancel keeps the field; a name without an
// extension gets ".tin"; an existing file is replaced only after a yes; a
// missing folder is refused.
TEST(WindowsDialog, SaveDialogChecksTheName) {
    WineSandbox box;
    const fs::path existing = box.out_folder() / "land.tin";
    write_file(existing, "old");
    const std::string missing = windows_path(box.out_folder() / "nowhere" / "x.tin");
    const std::string base = windows_path(box.out_folder() / "land");
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                         "press Button1\nsave-cancel\nshow OutputFileEdit\n"
                                         "press Button1\n"
                                         "save " + missing + "\nanswer ok\n"      // no such folder
                                         "save " + base + "\nanswer no\n"         // land.tin exists
                                         "save-cancel\nshow OutputFileEdit\n"
                                         "press Button1\nsave " + base + "\nanswer yes\n"
                                         "show OutputFileEdit\npress OKButton\n",
                                         {"--reset-settings"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(joined(r.out, "value "), "OutputFileEdit=\nOutputFileEdit=\nOutputFileEdit=" + base + ".tin\n") << r.out;
    // The system's own prompts (their texts are the platform's): the missing
    // folder, then the file to replace, twice.
    const std::vector<std::string> boxes = lines_starting(r.out, "box ");
    ASSERT_EQ(boxes.size(), 3u) << r.out;
    EXPECT_EQ(boxes[1].substr(0, boxes[1].rfind(" -> ")), boxes[2].substr(0, boxes[2].rfind(" -> "))) << r.out;
    EXPECT_NE(boxes[0].substr(0, boxes[0].rfind(" -> ")), boxes[1].substr(0, boxes[1].rfind(" -> "))) << r.out;
    EXPECT_TRUE(has_line(r.out, "result: 1")) << r.out;
    EXPECT_EQ(read_file(existing).rfind("t ", 0), 0u) << "replaced by the TIN file";
}

// The picker opens on the swatch's colour; cancelling it keeps the colour;
// the swatch shows the chosen one.
TEST(WindowsDialog, ColourPickerOpensOnTheSwatchColour) {
    WineSandbox box;
    const HostResult r = box.run_windows(box.file("t.fgrid", kSmallTerrain),
                                         "press SetBackgroundButton\ncolour 1 2 3\n"
                                         "press SetBackgroundButton\ncolour-cancel\n"
                                         "press SetBackgroundButton\ncolour 200 100 50\nclose\n"
                                         "press SetBackgroundButton\ncolour-cancel\nclose\n",
                                         {"--reset-settings", "--setting", "BackgroundColor", "dword",
                                          std::to_string(40 | 50 << 8 | 60 << 16), "--runs", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(joined(r.out, "colour-dialog "), "40 50 60 -> 1 2 3\n1 2 3 -> cancel\n1 2 3 -> 200 100 50\n"
                                               "40 50 60 -> cancel\n")
        << "the close box saved nothing\n" << r.out;
    // The drawn swatch, when each dialog opened.
    EXPECT_EQ(lines_starting(r.out, "open BackgroundShape=" + std::to_string(40 | 50 << 8 | 60 << 16)).size(), 2u)
        << r.out;
}

} // namespace
