#include "files/ReplacingFile.h"

#include <atomic>
#include <cstddef>
#include <string_view>

#include "files/BlockOutputStream.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "files/FdSink.h"
#endif

namespace {

// The part of `path` up to and including its last separator ("" when it
// has none), and the rest.
std::size_t name_start(std::string_view path) {
#if defined(_WIN32)
    const std::size_t separator = path.find_last_of("\\/:");
#else
    const std::size_t separator = path.rfind('/');
#endif
    return separator == std::string_view::npos ? 0 : separator + 1;
}

// A name beside `target` for its replacement: ".NAME.PID-N.tmp", with the
// id of the process that writes it and a count of the process's own, the
// name cut so that the whole stays within the usual limit of 255 bytes.
// The process id tells a later run whether the writer still lives: one left
// by a process that was killed is removed (sweep_left_temporaries).
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const std::size_t start = name_start(target);
    const std::string base = target.substr(start, 200);
#if defined(_WIN32)
    const unsigned long long process = GetCurrentProcessId();
#else
    const unsigned long long process = static_cast<unsigned long long>(::getpid());
#endif
    return target.substr(0, start) + "." + base + "." + std::to_string(process) + "-" + std::to_string(++counter) +
           ".tmp";
}

#if defined(_WIN32)

// Writes to the handle that the file owns; the first failure's error code
// goes to `error`.
class HandleSink {
public:
    HandleSink(HANDLE file, int* error) : file_(file), error_(error) {}

    bool write(const char* p, std::size_t left) {
        while (left > 0) {
            const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file_, p, chunk, &written, nullptr) || written == 0) {
                const DWORD error = GetLastError();
                if (*error_ == 0) *error_ = static_cast<int>(error != 0 ? error : ERROR_WRITE_FAULT);
                return false;
            }
            p += written;
            left -= written;
        }
        return true;
    }

private:
    HANDLE file_;
    int* error_;
};

HANDLE handle_of(std::intptr_t file) { return reinterpret_cast<HANDLE>(file); }

#else

// The replacements being written with a name, for a signal handler that
// removes them: fixed buffers, since the handler may use async-signal-safe
// calls only, one slot for each file written at the same time (the tiles
// of a pyramid are written on many threads at once). A slot is free (0),
// being filled (1) or holds a name (2); its state is a lock-free atomic,
// which a handler may read.
constexpr int kTemporarySlots = 64;
struct TemporarySlot {
    std::atomic<int> state{0};
    char name[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
TemporarySlot g_temporaries[kTemporarySlots];

// The slot the name went into; -1 when it is too long or every slot is
// taken, and then the file is not removed on a signal.
int note_temporary(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int free = 0;
        if (g_temporaries[i].state.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
            std::memcpy(g_temporaries[i].name, name.c_str(), name.size() + 1);
            g_temporaries[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void forget_temporary(int& slot) {
    if (slot >= 0) g_temporaries[slot].state.store(0, std::memory_order_release);
    slot = -1;
}

// Where the data finally goes: the file a symbolic link leads to, so that
// the rename replaces that file and not the link. A link that leads nowhere
// is replaced by the file.
std::string final_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

std::string folder_of(const std::string& path) {
    const std::size_t start = name_start(path);
    if (start == 0) return ".";
    if (start == 1) return "/";
    return path.substr(0, start - 1);
}

// An unnamed file in `folder`, or -1 with errno set. A name can be given to
// it later only through /proc/self/fd; without that, it is not made.
int create_unnamed(const std::string& folder) {
#if defined(O_TMPFILE)
    static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
    if (can_name) return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
    errno = EOPNOTSUPP;
    return -1;
}

// Whether the folder's file system refused an unnamed file (rather than
// the folder being missing or closed to us): then a named one is tried.
bool unnamed_refused(int error_number) {
    return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

// The process that a name temporary_name gives was written by
// (".NAME.PID-N.tmp"), or 0 when `name` is not such a name.
pid_t writer_of(std::string_view name) {
    constexpr std::string_view tmp = ".tmp";
    if (name.size() <= tmp.size() || name[0] != '.' || name.substr(name.size() - tmp.size()) != tmp) return 0;
    name.remove_suffix(tmp.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return 0; // ".NAME." with a NAME
    const std::string_view tag = name.substr(dot + 1);
    const std::size_t dash = tag.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == tag.size()) return 0;
    long long pid = 0;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const char c = tag[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return 0;
        if (i < dash && (pid = pid * 10 + (c - '0')) > INT_MAX) return 0;
    }
    return static_cast<pid_t>(pid);
}

// Removes from `folder` the temporaries that writers ended by a signal or a
// crash left there (kill -9 between naming a replacement and renaming it,
// or a file that had its name from the start): regular files of this user
// named as temporary_name names them whose process no longer exists. Those
// of this process (another thread's file, being written) and of living
// processes stay; so does every other name. Each folder once a process,
// before the first file is written there, since a pyramid writes thousands
// of tiles into one.
void sweep_left_temporaries(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    {
        static std::mutex lock;
        static std::set<std::string> swept;
        const std::lock_guard<std::mutex> hold(lock);
        const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + folder;
        if (!swept.insert(key).second) return;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t writer = writer_of(entry->d_name);
        if (writer <= 0 || writer == self) continue;
        // EPERM: a process of another user, alive.
        if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
        struct stat file {};
        if (::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
            file.st_uid != ::geteuid())
            continue;
        (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// A new file under a name beside `target` that no file had; -1 with errno
// set on failure.
int create_named(const std::string& target, std::string& name, int& slot) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name(target);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            slot = note_temporary(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Puts the complete unnamed file where it goes. Where no file has the
// target's name, the file is linked to it straight: nothing else ever has a
// name, so a process killed at any moment leaves nothing behind. Where one
// has, the file is given a name beside it that no file had (`name`) for
// the rename over it; `placed` tells which. False, with `error`, on failure.
bool link_unnamed(int fd, const std::string& target, std::string& name, int& slot, bool& placed, int& error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    placed = false;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        placed = true;
        return true;
    }
    if (errno != EEXIST) {
        error = errno;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            slot = note_temporary(name);
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = errno;
    name.clear();
    return false;
}

#endif

} // namespace

#if defined(_WIN32)

ReplacingFile::ReplacingFile(const char* target, bool) : std::ostream(nullptr) {
    if (target == nullptr || *target == '\0') {
        error_ = ERROR_INVALID_NAME;
        return;
    }
    target_ = target;
    HANDLE file = INVALID_HANDLE_VALUE;
    const DWORD attributes = GetFileAttributesA(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error_ = ERROR_DIRECTORY;
        return;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A device is written in place; a disk file is replaced.
        file = CreateFileA(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        } else if (file != INVALID_HANDLE_VALUE) {
            in_place_ = true;
        }
    }
    if (!in_place_) {
        for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
            temporary_ = temporary_name(target_);
            file = CreateFileA(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
            if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
                GetLastError() != ERROR_ALREADY_EXISTS)
                break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        error_ = static_cast<int>(GetLastError());
        temporary_.clear();
        return;
    }
    file_ = reinterpret_cast<std::intptr_t>(file);
    open_ = true;
    buffer_ = std::make_unique<BlockOutputBuffer<HandleSink>>(HandleSink(file, &error_));
    rdbuf(buffer_.get());
}

bool ReplacingFile::holds_standard_output() const { return false; }

bool ReplacingFile::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
    if (!open_ || in_place_) return false;
    flush();
    if (fail() || error_ != 0) return false;
    HANDLE file = handle_of(file_);
    LARGE_INTEGER at, back, zero;
    at.QuadPart = static_cast<LONGLONG>(offset);
    zero.QuadPart = 0;
    bool ok = SetFilePointerEx(file, zero, &back, FILE_CURRENT) && SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    if (!ok) {
        error_ = static_cast<int>(GetLastError());
        return false;
    }
    ok = HandleSink(file, &error_).write(static_cast<const char*>(data), size);
    if (!SetFilePointerEx(file, back, nullptr, FILE_BEGIN) && ok) {
        error_ = static_cast<int>(GetLastError());
        ok = false;
    }
    return ok;
}

bool ReplacingFile::commit(bool complete) {
    if (!open_) return false;
    flush();
    bool ok = complete && !fail() && error_ == 0;
    rdbuf(nullptr);
    buffer_.reset();
    open_ = false;
    if (!CloseHandle(handle_of(file_)) && ok) {
        ok = false;
        error_ = static_cast<int>(GetLastError());
    }
    if (ok && !in_place_ && !MoveFileExA(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = false;
        error_ = static_cast<int>(GetLastError());
    }
    if (!ok && !temporary_.empty()) DeleteFileA(temporary_.c_str());
    temporary_.clear();
    return ok;
}

ReplacingFile::~ReplacingFile() {
    if (open_) commit(false);
}

const char* pending_output_temporary() noexcept { return nullptr; }

void remove_pending_output_temporaries() noexcept {}

#else

ReplacingFile::ReplacingFile(const char* target, bool unnamed) : std::ostream(nullptr) {
    if (target == nullptr || *target == '\0') {
        error_ = errno = ENOENT;
        return;
    }
    target_ = final_path(target);
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error_ = errno = EISDIR;
        return;
    }
    int fd = -1;
    if (exists && !S_ISREG(st.st_mode)) {
        in_place_ = true;
        fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    } else {
        sweep_left_temporaries(folder_of(target_));
        if (unnamed) {
            fd = create_unnamed(folder_of(target_));
            unnamed_ = fd >= 0;
        }
        if (fd < 0 && (!unnamed || unnamed_refused(errno))) fd = create_named(target_, temporary_, temporary_slot_);
        if (fd >= 0 && exists) (void)::fchmod(fd, st.st_mode & 07777);
    }
    if (fd < 0) {
        error_ = errno;
        temporary_.clear();
        return;
    }
    file_ = fd;
    open_ = true;
    buffer_ = std::make_unique<BlockOutputBuffer<FdSink>>(FdSink(fd, &error_));
    rdbuf(buffer_.get());
}

bool ReplacingFile::holds_standard_output() const { return open_ && file_ == STDOUT_FILENO; }

bool ReplacingFile::overwrite(std::uint64_t offset, const void* data, std::size_t size) {
    if (!open_ || in_place_) return false;
    flush();
    if (fail() || error_ != 0) return false;
    const auto* p = static_cast<const char*>(data);
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t n = ::pwrite(static_cast<int>(file_), p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return false;
        }
        p += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplacingFile::commit(bool complete) {
    if (!open_) {
        errno = error_;
        return false;
    }
    flush();
    bool ok = complete && !fail() && error_ == 0;
    rdbuf(nullptr);
    buffer_.reset();
    open_ = false;
    const int fd = static_cast<int>(file_);
    bool placed = in_place_;
    if (ok && unnamed_) ok = link_unnamed(fd, target_, temporary_, temporary_slot_, placed, error_);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error_ = errno;
        // Linked to the target already: the target is what failed.
        if (placed && !in_place_) ::unlink(target_.c_str());
    }
    if (ok && !placed && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error_ = errno;
    }
    if (!ok && !temporary_.empty()) ::unlink(temporary_.c_str());
    forget_temporary(temporary_slot_);
    temporary_.clear();
    if (!ok) errno = error_;
    return ok;
}

ReplacingFile::~ReplacingFile() {
    if (!open_) return;
    const int saved = errno;
    commit(false);
    errno = saved;
}

const char* pending_output_temporary() noexcept {
    for (TemporarySlot& slot : g_temporaries)
        if (slot.state.load(std::memory_order_acquire) == 2) return slot.name;
    return nullptr;
}

void remove_pending_output_temporaries() noexcept {
    for (TemporarySlot& slot : g_temporaries)
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.name);
}

#endif
