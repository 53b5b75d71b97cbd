// The settings store of this platform: a text file of sections and keys,
//
//   [TesselationPlugin]
//   Tolerance=10
//   VertScaling=0.10000000149011612
//   OutputFile="/home/me/land.tin"
//
// at <config>/<key path less its leading "software">/settings.ini, where
// <config> is $XDG_CONFIG_HOME, else $HOME/.config; the key path
// "software\Orvalin\Brenmoor" gives <config>/Orvalin/Brenmoor/settings.ini.
//
// Integers are decimal, floating-point values the shortest text that reads
// back as the same double, strings in double quotes with \\, \", \n, \r and
// \t escaped. A value of the wrong kind, out of range or badly quoted reads as
// the default. Lines that are not ours (other sections, other keys, comments)
// are kept as they were when the file is rewritten.
//
// save() writes the new file in the folder of the old one, flushes it to disk
// and renames it over the old one, so a crash while saving leaves either the
// old or the new file, never a partial one. The new file has no name until
// it is complete where the file system allows it (O_TMPFILE), so a save that
// is killed leaves nothing behind; elsewhere it is "settings.ini.XXXXXX"
// while it is written. A settings file that is a symbolic link is read
// through the link, and the save replaces the link's target in the target's
// folder, keeping the link. An existing file keeps its mode; a new one is
// readable by the user alone.
//
// The save refuses, leaving the file as it is, when the file exists but
// could not be read (its lines would be lost), when it is not a regular file
// or when the user may not write it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/SettingsStore.h"

class IniSettingsStore final : public SettingsStore {
public:
    // Opens the store of `key_path` in the user's configuration folder.
    // Null when no configuration folder is known (neither variable set).
    static std::unique_ptr<IniSettingsStore> open_user_store(std::string_view key_path);

    // The store kept in the file at `path`, which is read now. A missing
    // file is an empty store; so is one that cannot be read, which then
    // refuses to save.
    explicit IniSettingsStore(std::string path);

    // The file of `key_path` under `config_folder`.
    static std::string file_for(std::string_view config_folder, std::string_view key_path);

    int read_integer(std::string_view section, std::string_view key, int default_value) const override;
    double read_float(std::string_view section, std::string_view key, double default_value) const override;
    std::string read_string(std::string_view section, std::string_view key,
                            std::string_view default_value) const override;

    void write_integer(std::string_view section, std::string_view key, int value) override;
    void write_float(std::string_view section, std::string_view key, double value) override;
    void write_string(std::string_view section, std::string_view key, std::string_view value) override;

    bool save() override;
    std::string save_problem() const override { return save_problem_; }

    const std::string& path() const { return path_; }

private:
    // The file's lines as read, each split once so that a key can be found
    // and its value replaced in place.
    struct Line {
        std::string text;    // the whole line as it stands in the file
        std::string section; // the section it belongs to
        std::string key;     // empty for headers, comments and blank lines
        std::string value;   // raw text after '='
    };

    std::optional<std::string> raw_value(std::string_view section, std::string_view key) const;
    void set_raw(std::string_view section, std::string_view key, std::string value);

    std::string path_;
    std::vector<Line> lines_;
    std::string unreadable_;   // why the file could not be read; empty when it was (or is missing)
    std::string save_problem_; // why the last save failed
};
