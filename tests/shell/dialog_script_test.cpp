// Parsing the scripted dialog's answers.
#include <gtest/gtest.h>

#include "parameters/DialogScript.h"

namespace {

TEST(DialogScript, ParsesEveryCommand) {
    std::string error;
    const std::optional<DialogScript> s = DialogScript::parse(
        "# comment\n\nset VertScalingEdit  0.5 \nset HorzScalingEdit\npress OKButton\nclose\nsave /a b/c.tin\n"
        "save-cancel\ncolour 255 0 16\ncolour-cancel\nanswer yes\r\n",
        error);
    ASSERT_TRUE(s.has_value()) << error;
    ASSERT_EQ(s->commands.size(), 9u);
    EXPECT_EQ(s->commands[0].kind, ScriptCommand::Set);
    EXPECT_EQ(s->commands[0].target, "VertScalingEdit");
    EXPECT_EQ(s->commands[0].text, " 0.5 ") << "the text is the rest of the line";
    EXPECT_EQ(s->commands[0].line, 3);
    EXPECT_EQ(s->commands[1].text, "");
    EXPECT_EQ(s->commands[2].kind, ScriptCommand::Press);
    EXPECT_EQ(s->commands[3].kind, ScriptCommand::Close);
    EXPECT_EQ(s->commands[4].target, "/a b/c.tin");
    EXPECT_EQ(s->commands[5].kind, ScriptCommand::SaveCancel);
    EXPECT_EQ(s->commands[6].colour, 0x1000FFu);
    EXPECT_EQ(s->commands[7].kind, ScriptCommand::ColourCancel);
    EXPECT_EQ(s->commands[8].target, "yes");
}

TEST(DialogScript, RejectsLinesThatAreNotCommands) {
    for (const char* text : {"press\n", "press A B\n", "colour 1 2\n", "colour 1 2 256\n", "colour -1 0 0\n",
                             "answer maybe\n", "save\n", "close now\n", "jump\n"}) {
        std::string error;
        EXPECT_FALSE(DialogScript::parse(std::string("close\n") + text, error).has_value()) << text;
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    }
}

} // namespace
