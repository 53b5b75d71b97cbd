// Ends a child process with SIGKILL while it writes a file in a given
// folder, as a crash or a user's kill -9 would: it is watched through the
// links of /proc/PID/fd until one leads into the folder.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

// True when the process was killed holding a file of `folder` open; false
// when it ended before it opened one, or opened none within a minute (it
// is killed then too). The caller reaps it.
inline bool kill_while_writing_in(pid_t pid, const std::string& folder) {
    const std::string prefix = folder + "/";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return false;
        bool writing = false;
        if (DIR* dir = ::opendir(fds.c_str())) {
            while (dirent* e = ::readdir(dir)) {
                char target[4096];
                const std::string link = fds + "/" + e->d_name;
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) writing = true;
            }
            ::closedir(dir);
        }
        if (writing) {
            ::kill(pid, SIGKILL);
            return true;
        }
    }
    ::kill(pid, SIGKILL);
    return false;
}
