// The settings file: kinds and defaults, exact doubles, foreign lines kept,
// and a save that replaces the file whole or not at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "core/IniSettingsStore.h"
#include "shell/child_process.h"
#include "shell/host_run.h"

namespace {

using namespace shell_test;

// Drives IniSettingsStore against real files, in most tests inside a Sandbox folder. The usual
// path is to write values through a store, save, and then look at the disk, either with a second
// store or as raw bytes, so values held only in memory cannot pass. Folder listings and file modes
// are compared as well, to catch leftovers and lost permissions. Saves that need a restricted
// process run through helpers or a death test, which keeps those limits out of the other tests.
constexpr const char* S = "TesselationPlugin";

// Joins the letter and the number, so key('D', 3) is "D3". Different letters keep doubles and
// strings apart within one section.
std::string key(char kind, std::size_t i) {
    std::string k(1, kind);
    k += std::to_string(i);
    return k;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. stat follows links, so a link reports its target's mode. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    // This iterator throws when the folder cannot be opened, unlike the one in
    // shell_test::entries, which then yields no names.
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; the tests compare with fixed, sorted lists.
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

TEST(IniSettingsStore, FileOfTheKeyPath) {
    // The leading "software" is dropped whatever its case, each later backslash part becomes a
    // folder, and a trailing slash on the base is not doubled.
    EXPECT_EQ(IniSettingsStore::file_for("/home/u/.config", "software\\Orvalin\\Brenmoor"),
              "/home/u/.config/Orvalin/Brenmoor/settings.ini");
    EXPECT_EQ(IniSettingsStore::file_for("/c/", "Software\\A"), "/c/A/settings.ini");
}

TEST(IniSettingsStore, UserStoreFollowsXdgConfigHomeThenHome) {
    Sandbox box;
    const std::string xdg = box.config().string(), home = box.home().string();
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied because later setenv calls may invalidate what getenv returned. The
    // old pointers then serve only to tell whether a variable was set.
    const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    EXPECT_EQ(IniSettingsStore::open_user_store("software\\O\\B")->path(), xdg + "/O/B/settings.ini");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(IniSettingsStore::open_user_store("software\\O\\B")->path(), home + "/.config/O/B/settings.ini");
    setenv("XDG_CONFIG_HOME", "relative/path", 1); // not absolute: ignored
    EXPECT_EQ(IniSettingsStore::open_user_store("software\\O\\B")->path(), home + "/.config/O/B/settings.ini");
    // With neither variable set there is no place for the file, and the result is null rather than
    // a store with a made-up path.
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(IniSettingsStore::open_user_store("software\\O\\B"), nullptr);
    // Both variables are unset at this point, so one that was absent at the start simply stays
    // absent. Other tests in this process see the same environment.
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

TEST(IniSettingsStore, ValuesRoundTripExactly) {
    Sandbox box;
    // Neither "deep" nor "er" exists yet, so save has to create the folders on the way.
    const std::string path = (box.config() / "deep" / "er" / "settings.ini").string();
    const double doubles[] = {static_cast<double>(0.1f), 0.1, 1.0 / 3.0, -0.0, 5e-324, 1.7976931348623157e308,
                              std::numeric_limits<double>::infinity(), 123456789.125};
    // Padding, quotes, backslashes and line breaks would be lost or would split the entry in a
    // line-based file unless the store quotes and escapes them.
    const std::string strings[] = {"", "plain", " padded ", "quote \" and \\ back", "line\nbreak\r\ttab", "ä/ü"};
    {
        IniSettingsStore store(path);
        for (std::size_t i = 0; i < std::size(doubles); ++i) store.write_float(S, key('D', i), doubles[i]);
        for (std::size_t i = 0; i < std::size(strings); ++i) store.write_string(S, key('S', i), strings[i]);
        store.write_integer(S, "Min", INT32_MIN);
        store.write_integer(S, "Max", INT32_MAX);
        ASSERT_TRUE(store.save());
    }
    IniSettingsStore again(path);
    for (std::size_t i = 0; i < std::size(doubles); ++i) {
        // The default 42.0 is not among the doubles, so a value that failed to load cannot pass
        // for a stored one.
        const double v = again.read_float(S, key('D', i), 42.0);
        // -0.0 equals 0.0 under ==, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(v), std::signbit(doubles[i]));
        EXPECT_EQ(v, doubles[i]) << i;
    }
    for (std::size_t i = 0; i < std::size(strings); ++i)
        EXPECT_EQ(again.read_string(S, key('S', i), "default"), strings[i]) << i;
    EXPECT_EQ(again.read_integer(S, "Min", 0), INT32_MIN);
    EXPECT_EQ(again.read_integer(S, "Max", 0), INT32_MAX);
    // Names compare ignoring case, as the registry's do.
    EXPECT_EQ(again.read_integer("tesselationplugin", "MAX", 0), INT32_MAX);
}

TEST(IniSettingsStore, MissingOrMalformedValuesReadAsDefaults) {
    Sandbox box;
    // I3 is too large for 32 bits and F2 for a double. I6 is well formed but sits under [Other],
    // so a lookup in the plugin's section must miss it.
    const fs::path path = box.file("settings.ini",
                                   "[TesselationPlugin]\n"
                                   "I1=12abc\nI2=\nI3=99999999999\nI4=1.5\nI5= 7 \n"
                                   "F1=abc\nF2=1e999\nF3=\nF4=0x10\nF5=2.5\n"
                                   "S1=\"unterminated\nS2=\"bad \\q escape\"\nS3=\"x\" trailing\nS4=bare text\n"
                                   "[Other]\nI6=5\n");
    IniSettingsStore store(path.string());
    // The default -7 appears nowhere in the file, so getting it back proves the text was refused.
    // The loop's key hides the function of that name.
    for (const char* key : {"I1", "I2", "I3", "I4", "I6", "Absent"}) EXPECT_EQ(store.read_integer(S, key, -7), -7) << key;
    EXPECT_EQ(store.read_integer(S, "I5", -7), 7);
    for (const char* key : {"F1", "F2", "F3", "F4", "Absent"}) EXPECT_EQ(store.read_float(S, key, 0.5), 0.5) << key;
    EXPECT_EQ(store.read_float(S, "F5", 0.5), 2.5);
    for (const char* key : {"S1", "S2", "S3", "Absent"}) EXPECT_EQ(store.read_string(S, key, "dflt"), "dflt") << key;
    EXPECT_EQ(store.read_string(S, "S4", "dflt"), "bare text");
}

// A folder or a pipe at the file's name: nothing to read (without waiting
// for a writer to the pipe), and the save refuses, leaving what was there
// and no temporary file.
TEST(IniSettingsStore, FailedSaveLeavesWhatWasThere) {
    for (const bool pipe : {false, true}) {
        Sandbox box;
        const fs::path at = box.root() / "settings.ini";
        if (pipe) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        } else {
            fs::create_directories(at);
            // A file inside makes the folder non-empty, and its content shows afterwards whether
            // the save disturbed it.
            write_file(at / "inside", "x");
        }
        IniSettingsStore store(at.string());
        EXPECT_EQ(store.read_integer(S, "Tolerance", 10), 10);
        store.write_integer(S, "Tolerance", 3);
        EXPECT_FALSE(store.save());
        EXPECT_EQ(store.save_problem(),
                  at.string() + (pipe ? " is not a regular file" : " is a folder, not a settings file"));
        if (pipe) {
            EXPECT_TRUE(fs::is_fifo(at));
        } else {
            EXPECT_EQ(read_file(at / "inside"), "x");
        }
        // The Sandbox constructor makes home, out and tmp; with settings.ini these are the only
        // names expected.
        EXPECT_EQ(names_in(box.root()), (Names{"home", "out", "settings.ini", "tmp"})) << "no temporary file left";
    }
}

TEST(IniSettingsStore, RewriteKeepsForeignLinesAndReplacesInPlace) {
    Sandbox box;
    const std::string original = "; comment\r\n[Other]\r\nTolerance=1\r\n\r\n[TesselationPlugin]\r\nTolerance=2\r\nX=keep\r\n";
    const fs::path path = box.file("settings.ini", original);
    {
        IniSettingsStore store(path.string());
        store.write_integer(S, "Tolerance", 3);
        store.write_integer(S, "Polygons", 4);
        store.write_integer("New", "K", 5);
        ASSERT_TRUE(store.save());
    }
    // CRLF endings come out as LF. Tolerance changes only in the plugin's section, the one under
    // [Other] stays 1, the new key goes to the end of its section, and a new section follows after
    // a blank line.
    EXPECT_EQ(read_file(path), "; comment\n[Other]\nTolerance=1\n\n[TesselationPlugin]\nTolerance=3\nX=keep\nPolygons=4\n"
                               "\n[New]\nK=5\n");
}

TEST(IniSettingsStore, SaveReplacesTheFileRatherThanRewritingIt) {
    Sandbox box;
    const fs::path path = box.file("settings.ini", "[TesselationPlugin]\nTolerance=2\n");
    // A second name for the old file: an in-place rewrite would change it.
    const fs::path link = box.root() / "old";
    fs::create_hard_link(path, link);
    // A file that save creates afresh gets 0600, as the link test shows, so 0640 afterwards must
    // have been carried over from the old file.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    IniSettingsStore store(path.string());
    store.write_integer(S, "Tolerance", 3);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_file(link), "[TesselationPlugin]\nTolerance=2\n");
    EXPECT_EQ(read_file(path), "[TesselationPlugin]\nTolerance=3\n");
    EXPECT_EQ(mode_of(path), 0640u) << "the file keeps its mode";
    EXPECT_EQ(names_in(box.root()), (Names{"home", "old", "out", "settings.ini", "tmp"})) << "no temporary file left";
}

// A file the save must not replace: one that exists but cannot be read
// (replacing it would lose the lines the store could not see) and one that
// may not be written. Either stays as it was, mode included.
TEST(IniSettingsStore, UnreadableOrReadOnlyFileIsLeftAlone) {
    const std::string original = "[Other]\nKey=1\n\n[TesselationPlugin]\nTolerance=2\n";
    // Mode 0000 denies both reading and writing, and the expected message names reading, so that
    // problem is the one reported first.
    const std::pair<unsigned, std::string> cases[] = {
        {0200u, " exists but cannot be read (Permission denied)"},
        {0000u, " exists but cannot be read (Permission denied)"},
        {0400u, " is not writable (Permission denied)"},
        {0444u, " is not writable (Permission denied)"},
    };
    for (const auto& [mode, why] : cases) {
        Sandbox box;
        const fs::path path = box.file("settings.ini", original);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // Permission bits do not stop root, so the save has to run as an ordinary user for these
        // modes to matter. The mode = mode captures are there because C++17 lambdas cannot capture
        // structured bindings directly.
        as_plain_user([&, mode = mode, why = why] {
            IniSettingsStore store(path.string());
            store.write_integer(S, "Tolerance", 3);
            EXPECT_FALSE(store.save()) << std::oct << mode;
            EXPECT_EQ(store.save_problem(), "the file " + path.string() + why);
        });
        // Compared before the chmod below, which opens the file again so that read_file can see
        // its content.
        EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(read_file(path), original) << std::oct << mode;
        EXPECT_EQ(names_in(box.root()), (Names{"home", "out", "settings.ini", "tmp"})) << std::oct << mode;
    }
}

// A settings file that is a link (into a folder of dotfiles, say): the link
// stays and its target is replaced beside itself, keeping the target's mode.
// A link to a file not made yet makes that file.
TEST(IniSettingsStore, LinkedFileIsReplacedAtItsTarget) {
    Sandbox box;
    const fs::path dotfiles = box.root() / "dotfiles";
    fs::create_directories(dotfiles);
    const std::string original = "[Other]\nKey=1\n\n[TesselationPlugin]\nTolerance=2\n";
    write_file(dotfiles / "brenmoor.ini", original);
    ASSERT_EQ(::chmod((dotfiles / "brenmoor.ini").c_str(), 0640), 0);
    fs::create_hard_link(dotfiles / "brenmoor.ini", dotfiles / "old");
    const fs::path link = box.config() / "settings.ini";
    // A relative target is resolved from the link's own folder: two levels up from home/config is
    // the sandbox root, which holds dotfiles.
    fs::create_symlink("../../dotfiles/brenmoor.ini", link);
    {
        IniSettingsStore store(link.string());
        EXPECT_EQ(store.read_integer(S, "Tolerance", 0), 2) << "read through the link";
        store.write_integer(S, "Tolerance", 3);
        ASSERT_TRUE(store.save());
    }
    // Renaming a new file over the link itself would leave a regular file here.
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../../dotfiles/brenmoor.ini");
    EXPECT_EQ(read_file(dotfiles / "brenmoor.ini"), "[Other]\nKey=1\n\n[TesselationPlugin]\nTolerance=3\n");
    EXPECT_EQ(mode_of(dotfiles / "brenmoor.ini"), 0640u);
    EXPECT_EQ(read_file(dotfiles / "old"), original) << "replaced by a rename, not rewritten in place";

    // Removes only the link; its target stays and is listed again below.
    fs::remove(link);
    fs::create_symlink(dotfiles / "new.ini", link);
    {
        IniSettingsStore store(link.string());
        store.write_integer(S, "Polygons", 4);
        ASSERT_TRUE(store.save());
    }
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(dotfiles / "new.ini"), "[TesselationPlugin]\nPolygons=4\n");
    EXPECT_EQ(mode_of(dotfiles / "new.ini"), 0600u);
    EXPECT_EQ(names_in(dotfiles), (Names{"brenmoor.ini", "new.ini", "old"})) << "no temporary file left";
    // A single name here means that no temporary file was left beside the link either.
    EXPECT_EQ(names_in(box.config()), Names{"settings.ini"});
}

// A save killed while it writes (here by the file size limit, SIGXFSZ)
// leaves the old file and nothing else: the new one has no name until it is
// complete.
TEST(IniSettingsStore, KilledSaveLeavesNoTemporaryFile) {
    Sandbox box;
    const std::string original = "[TesselationPlugin]\nTolerance=2\n";
    const fs::path path = box.file("settings.ini", original);
    const auto save_beyond_the_limit = [&path] {
        // SIGXFSZ dumps core by default; a zero limit keeps the core file from being written.
        const rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        IniSettingsStore store(path.string());
        // The entries K0=0 to K199=199 take 1580 bytes with their newlines, far beyond the 100
        // allowed below, so the write is sure to hit the limit.
        for (std::size_t i = 0; i < 200; ++i) store.write_integer(S, key('K', i), static_cast<int>(i));
        const rlimit small = {100, 100};
        ::setrlimit(RLIMIT_FSIZE, &small);
        store.save();
    };
    // The death test runs the statement in a child process, so the limits do not reach the test
    // runner. If the save survives, _Exit(0) ends the child normally and the expected signal is
    // missing.
    EXPECT_EXIT((save_beyond_the_limit(), std::_Exit(0)), ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(names_in(box.root()), (Names{"home", "out", "settings.ini", "tmp"}));
}

// Where the file system refuses unnamed files, the save writes a named
// temporary file instead, with the same result.
TEST(IniSettingsStore, SavesWhereUnnamedFilesAreRefused) {
    Sandbox box;
    const fs::path path = box.file("settings.ini", "[Other]\nKey=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    in_child(refuse_unnamed_files, [&] {
        // Confirms that the refusal is in force in this process; otherwise the save could use an
        // unnamed file and the test would pass without reaching the fallback.
        const int probe = ::open(box.root().c_str(), O_TMPFILE | O_WRONLY, 0600);
        ASSERT_EQ(probe, -1) << "unnamed files are still allowed";
        ASSERT_EQ(errno, EOPNOTSUPP);
        IniSettingsStore store(path.string());
        store.write_integer(S, "Tolerance", 3);
        EXPECT_TRUE(store.save());
    });
    EXPECT_EQ(read_file(path), "[Other]\nKey=1\n\n[TesselationPlugin]\nTolerance=3\n");
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(names_in(box.root()), (Names{"home", "out", "settings.ini", "tmp"}));
}

} // namespace
