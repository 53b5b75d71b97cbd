/*
 * Wraps the user interface's file chooser in a loop that completes and checks the name. A picked
 * name is made absolute, split into folder and name, given an extension if it has none, and then
 * tested against the disk; a refusal goes back to the chooser. FileName is written only on
 * acceptance, so cancelling keeps the earlier one.
 */
#include "parameters/TSaveDialog.h"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

// An error while asking counts as no folder, without an exception; exists() treats errors the same
// way.
bool is_folder(const std::string& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

bool exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string absolute(const std::string& name) {
    std::error_code failed;
    const fs::path path = fs::absolute(name, failed);
    return failed ? name : path.string();
}

} // namespace

std::string folder_missing_message(const std::string& path, const std::string& folder) {
    return path + "\nThe folder " + folder + " does not exist.\nCheck the file name and try again.";
}

std::string replace_question(const std::string& path) {
    return path + " already exists.\nDo you want to replace it?";
}

std::vector<TSaveDialog::FilterChoice> TSaveDialog::filter_choices() const {
    std::vector<FilterChoice> choices;
    std::vector<std::string> parts;
    std::size_t at = 0;
    // The <= lets a trailing '|' produce an empty last part, so "A|" still forms a pair. An empty
    // Filter gives no choices.
    while (at <= Filter.size() && !Filter.empty()) {
        std::size_t bar = Filter.find('|', at);
        if (bar == std::string::npos) bar = Filter.size();
        parts.push_back(Filter.substr(at, bar - at));
        at = bar + 1;
    }
    // Stops before a description that has no pattern after it.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) choices.push_back({parts[i], parts[i + 1]});
    return choices;
}

std::string TSaveDialog::extension_to_add() const {
    const std::vector<FilterChoice> choices = filter_choices();
    if (FilterIndex >= 1 && FilterIndex <= static_cast<int>(choices.size())) {
        const std::string& pattern = choices[static_cast<std::size_t>(FilterIndex - 1)].pattern;
        const std::string first = pattern.substr(0, pattern.find(';'));
        // "*.tin;*.x" gives "tin", while "*.*" and "*.a.b" fall back to DefaultExt because of the
        // wildcard or second dot after "*.".
        if (first.size() > 2 && first.compare(0, 2, "*.") == 0 &&
            first.find_first_of("*?.", 2) == std::string::npos) {
            return first.substr(2);
        }
    }
    return DefaultExt;
}

bool TSaveDialog::Execute(UserInterface& ui) {
    for (;;) {
        const std::optional<std::string> picked = ui.choose_save_file(*this);
        if (!picked) return false;
        if (ui.chooser_checks_save_names()) {
            FileName = *picked;
            return true;
        }
        std::string path = absolute(*picked);
        const std::size_t slash = path.find_last_of(kSeparators);
        // For a file directly under the root, such as "/a", the part before the slash is empty, so
        // the root is named explicitly.
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        if (name.empty()) continue; // only a folder was given: nothing to save to
        // Asked for after the chooser returns, since the user may have changed FilterIndex there.
        const std::string extension = extension_to_add();
        // Any dot in the name counts as an extension: "part" becomes "part.tin", "part.v2" stays.
        // This comes before the checks so that they test, and the question names, the file that
        // will be written.
        if (!extension.empty() && name.find('.') == std::string::npos) path += "." + extension;

        if ((Options & ofPathMustExist) != 0 && !is_folder(folder)) {
            ui.show_message(folder_missing_message(path, folder));
            continue;
        }
        if (is_folder(path)) continue; // a folder's name: not a file to write
        if ((Options & ofOverwritePrompt) != 0 && exists(path) &&
            ui.message_box(replace_question(path), kSaveAsCaption, BoxButtons::YesNo) != BoxAnswer::Yes) {
            continue;
        }
        FileName = path;
        return true;
    }
}
