// Pieces of a test run in a child process with rights taken away: file modes
// that bind as they bind any user (the suite often runs as root, which reads
// and writes past them).
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace shell_test {

// Runs `body` in a forked child after `restrict` (which says whether it could
// take the rights away). The child's failed expectations are printed as
// they happen and fail the test through its exit status.
inline void in_child(const std::function<bool()>& restrict, const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!restrict()) {
            std::fprintf(stderr, "the child could not give up its rights\n");
            std::fflush(stderr);
            ::_exit(2);
        }
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed (its messages are above); wait status " << status;
}

// Drops the capabilities that let root pass file modes from the effective
// set: reading and writing whatever the mode says, changing modes of others'
// files.
inline bool drop_file_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` where file modes bind the process as an ordinary user.
inline void as_plain_user(const std::function<void()>& body) { in_child(drop_file_capabilities, body); }

} // namespace shell_test
