/*
 * Turns the script text into a list of commands, one line at a time. Each line is split at its
 * first space into a verb and the rest, and words() cuts the rest into arguments, whose number
 * must suit the verb. The uncut rest is used for typed texts and paths, which may contain spaces.
 * The first line that does not fit ends the parse with an error, and the commands read before it
 * are dropped.
 */
#include "parameters/DialogScript.h"

#include <charconv>
#include <sstream>
#include <string_view>

namespace {

std::optional<int> channel(std::string_view word) {
    int v = -1;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The whole word must be used up, so "12x" is refused, as are "256" and "+5".
    if (ec != std::errc() || ptr != word.data() + word.size() || v < 0 || v > 255) return std::nullopt;
    return v;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

} // namespace

std::optional<DialogScript> DialogScript::parse(const std::string& text, std::string& error) {
    DialogScript script;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        // getline leaves the '\r' of a Windows line ending, which would otherwise become part of
        // the last argument.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string_view line(raw);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;

        const std::size_t space = line.find(' ');
        const std::string_view verb = line.substr(0, space);
        const std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        const std::vector<std::string_view> args = words(rest);
        ScriptCommand c{ScriptCommand::Close, {}, {}, 0, number};
        bool ok = true;
        if (verb == "set" && !args.empty()) {
            c.kind = ScriptCommand::Set;
            c.target = std::string(args[0]);
            // The text starts one space after the control's name, and further spaces belong to it:
            // "set A  5" types " 5", while "set A" alone types an empty text.
            const std::size_t after = rest.find(args[0]) + args[0].size();
            c.text = after < rest.size() ? std::string(rest.substr(after + 1)) : std::string();
        } else if (verb == "press" && args.size() == 1) {
            c.kind = ScriptCommand::Press;
            c.target = std::string(args[0]);
        } else if (verb == "close" && args.empty()) {
            c.kind = ScriptCommand::Close;
        } else if (verb == "save" && !rest.empty()) {
            c.kind = ScriptCommand::Save;
            // Spaces inside or at the end of the rest are part of the name.
            c.target = std::string(rest);
        } else if (verb == "save-cancel" && args.empty()) {
            c.kind = ScriptCommand::SaveCancel;
        } else if (verb == "colour" && args.size() == 3) {
            const auto r = channel(args[0]), g = channel(args[1]), b = channel(args[2]);
            ok = r && g && b;
            // Red goes into the lowest byte: 255 128 0 gives 0x000080FF.
            if (ok) c.colour = static_cast<std::uint32_t>(*r | *g << 8 | *b << 16);
            c.kind = ScriptCommand::Colour;
        } else if (verb == "colour-cancel" && args.empty()) {
            c.kind = ScriptCommand::ColourCancel;
        } else if (verb == "answer" && args.size() == 1 &&
                   (args[0] == "ok" || args[0] == "cancel" || args[0] == "yes" || args[0] == "no")) {
            c.kind = ScriptCommand::Answer;
            c.target = std::string(args[0]);
        } else {
            // A known verb with unsuitable arguments, such as "close now", ends up here too.
            ok = false;
        }
        if (!ok) {
            error = "line " + std::to_string(number) + ": not a command: " + std::string(line);
            return std::nullopt;
        }
        script.commands.push_back(std::move(c));
    }
    return script;
}
