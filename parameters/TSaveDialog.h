// The file-save dialog of the form. The toolkit's chooser supplies the name
// the user typed or picked; the checks that every platform's dialog makes
// the same way are here: the default extension, a folder that must exist and
// the question before an existing file is replaced. A chooser that makes
// them itself (the Windows one) has its name taken as it is.
#pragma once

#include <string>
#include <vector>

#include "core/UserInterface.h"

class TSaveDialog {
public:
    enum Option : unsigned {
        ofOverwritePrompt = 1u << 0, // ask before replacing an existing file
        ofHideReadOnly = 1u << 1,
        ofPathMustExist = 1u << 2, // refuse a name in a folder that does not exist
        ofEnableSizing = 1u << 3,
    };

    // Without the dot; added to a name without extension when the filter
    // chosen names none of its own.
    std::string DefaultExt;
    // Pairs of description and pattern, all separated by '|':
    // "TIN (*.tin)|*.tin|Object (*.obj)|*.obj".
    std::string Filter;
    int FilterIndex = 1; // 1-based, the choice selected when it opens; after Execute, the one chosen
    unsigned Options = 0;
    std::string FileName; // the full path chosen, after Execute returns true

    // Runs the chooser until the user picks an acceptable name or cancels;
    // true, with FileName set, on a pick. A refused name shows why and
    // opens the chooser again.
    bool Execute(UserInterface& ui);

    // The (description, pattern) pairs of Filter.
    struct FilterChoice {
        std::string description;
        std::string pattern;
    };
    std::vector<FilterChoice> filter_choices() const;

    // The extension that a name without one gets: that of the chosen
    // filter's first pattern when it is "*.ext", else DefaultExt.
    std::string extension_to_add() const;
};

// The messages of the dialog's checks, for `path` (the full name) and its
// `folder`.
std::string folder_missing_message(const std::string& path, const std::string& folder);
std::string replace_question(const std::string& path);
inline constexpr const char* kSaveAsCaption = "Confirm Save As";
