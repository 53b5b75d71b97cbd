// Runs the built host on the built module as a separate process, in a
// sandbox of its own: a home with an empty configuration folder and a
// temporary folder, set through HOME, XDG_CONFIG_HOME and TMPDIR.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace shell_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, error)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct HostResult {
    int exit_code = -1;
    std::string out;        // the host's standard output
    std::string err;        // its standard error (the engine's report among it)
    std::string transcript; // what the scripted dialog recorded
};

class Sandbox {
public:
    // `tag` tells apart the sandboxes of one test.
    explicit Sandbox(const std::string& tag = "") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name() + tag;
        for (char& c : name) {
            if (c == '/') c = '-';
        }
        root_ = fs::temp_directory_path() / ("shell-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(config());
        fs::create_directories(tmp());
        fs::create_directories(out_folder());
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    fs::path root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path config() const { return root_ / "home" / "config"; }
    fs::path tmp() const { return root_ / "tmp"; }
    fs::path out_folder() const { return root_ / "out"; }
    fs::path settings_file() const { return config() / "Orvalin" / "Brenmoor" / "settings.ini"; }

    // Variables set for the next runs on top of the sandbox's own.
    std::map<std::string, std::string> extra_env;
    // Standard descriptors (0 to 2) that the next runs start with closed;
    // what a closed 1 or 2 would have received is then not captured.
    std::vector<int> closed_descriptors;

    // Called with the process of each run once it is started; it may end
    // it (the run's exit code is then 128 plus the signal).
    std::function<void(pid_t)> on_start;

    // A file in the sandbox with `text`; its path.
    fs::path file(const std::string& name, const std::string& text) const {
        const fs::path p = root_ / name;
        write_file(p, text);
        return p;
    }

    // Runs the host with `args` before the module and the terrain; with
    // `answers` (a dialog script) unless it is empty.
    HostResult run(const fs::path& terrain, const std::string& answers, std::vector<std::string> args = {}) const {
        std::vector<std::string> argv{BRENMOOR_HOST};
        const fs::path transcript = root_ / "transcript.txt";
        fs::remove(transcript);
        if (!answers.empty()) {
            argv.push_back("--answers");
            argv.push_back(file("answers.txt", answers).string());
            argv.push_back("--transcript");
            argv.push_back(transcript.string());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(VRML_KPN);
        argv.push_back(terrain.string());
        HostResult r = spawn(argv);
        r.transcript = read_file(transcript);
        return r;
    }

    HostResult spawn(const std::vector<std::string>& args) const {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            const std::size_t eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const char* name : {"BRENMOOR_DIALOG_ANSWERS", "BRENMOOR_DIALOG_TRANSCRIPT", "BRENMOOR_TIMINGS", "DISPLAY"})
            vars.erase(name);
        vars["HOME"] = home().string();
        vars["XDG_CONFIG_HOME"] = config().string();
        vars["TMPDIR"] = tmp().string();
        for (const auto& [k, v] : extra_env) vars[k] = v;
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> arg_copy = args;
        std::vector<char*> argv;
        for (std::string& s : arg_copy) argv.push_back(s.data());
        argv.push_back(nullptr);

        const fs::path out = root_ / "stdout.txt";
        const fs::path err = root_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (const int fd : closed_descriptors) posix_spawn_file_actions_addclose(&actions, fd);
        pid_t pid = 0;
        HostResult r;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            if (on_start) on_start(pid);
            waitpid(pid, &status, 0);
            r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

private:
    fs::path root_;
};

// The 3 x 2 terrain whose hand-off file is known byte for byte.
inline constexpr const char* kSmallTerrain = "FGRID 3 2 10 13\n10.0 10.5 11.0\n12.0 12.2 13.0\n";

// Terrains and the exact hand-off file an export writes for each: both hosts
// (the Linux module and the Windows DLL under Wine) must write these bytes.
struct HandOffCase {
    const char* name;
    const char* terrain;
    const char* bytes;
};
inline constexpr HandOffCase kHandOffCases[] = {
    {"3 x 2 example", kSmallTerrain, "P2\n3 2\n1003\n0 1 1 2 3 3 "},
    {"flat terrain", "FGRID 2 2 5 5\n5 5 5 5\n", "P2\n2 2\n1000\n0 0 0 0 "},
    {"whole numbers above the minimum stay", "FGRID 2 2 -2.5 8\n-2.5 -1.5 7.5 8\n", "P2\n2 2\n1011\n0 1 10 11 "},
    {"heights below zero", "FGRID 2 2 -100 -90\n-100 -99.5 -90.25 -90\n", "P2\n2 2\n1010\n0 1 10 10 "},
};

// Lines of `text` that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

} // namespace shell_test
