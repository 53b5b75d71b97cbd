#include "core/HandOffFile.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "core/BlockOutputStream.h"

namespace {

// A file handle that the stream writes to and closes.
class HandleSink {
public:
    explicit HandleSink(HANDLE file) : file_(file) {}
    HandleSink(HandleSink&& other) noexcept : file_(std::exchange(other.file_, INVALID_HANDLE_VALUE)) {}
    HandleSink(const HandleSink&) = delete;
    HandleSink& operator=(const HandleSink&) = delete;
    ~HandleSink() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }

    bool write(const char* p, std::size_t left) {
        while (left > 0) {
            const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file_, p, chunk, &written, nullptr) || written == 0) return false;
            p += written;
            left -= written;
        }
        return true;
    }

private:
    HANDLE file_;
};

// A few words for the usual failures, the system's text for the rest.
std::string describe(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "its folder does not exist";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_SHARING_VIOLATION: return "another program has it open";
    default: break;
    }
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.' || text[n - 1] == ' ')) --n;
    if (n == 0) return "system error " + std::to_string(error);
    return std::string(text, n);
}

// The path that the system gives the open file or folder, or none.
std::optional<std::string> final_path(HANDLE handle) {
    std::string path(MAX_PATH + 1, '\0');
    DWORD n = GetFinalPathNameByHandleA(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n >= path.size()) {
        path.assign(n + 1, '\0');
        n = GetFinalPathNameByHandleA(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= path.size()) return std::nullopt;
    path.resize(n);
    return path;
}

// Whether the open `file` is the entry at `path` itself, not what a link
// there leads to: its final path must be its folder's final path and its
// own name. (Wine shows a Unix symbolic link not as a reparse point but as
// its target, whose path this tells apart.) True when the system cannot
// say.
bool is_the_entry_itself(HANDLE file, const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const HANDLE dir = CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return true;
    std::optional<std::string> expected = final_path(dir);
    CloseHandle(dir);
    const std::optional<std::string> actual = final_path(file);
    if (!expected || !actual) return true;
    if (expected->back() != '\\') *expected += '\\';
    *expected += name;
    return lstrcmpiA(expected->c_str(), actual->c_str()) == 0;
}

// What is at the name before it is opened: a folder or a link is refused
// with its own words (opening a folder for writing would only say "access
// is denied").
bool refused_by_kind(DWORD attributes, std::string& problem) {
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) problem = "it is a link";
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) problem = "it is a folder";
    else return false;
    return true;
}

// An existing file, opened: taken and emptied only when it is a plain disk
// file at the name itself.
std::unique_ptr<std::ostream> take_existing(HandleSink sink, HANDLE file, const std::string& path,
                                            std::string& problem) {
    // Checked again on the open handle: the name may have been replaced
    // since the first look.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        problem = describe(GetLastError());
        return nullptr;
    }
    if (refused_by_kind(info.dwFileAttributes, problem)) return nullptr;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        problem = "it is not a regular file";
        return nullptr;
    }
    if (!is_the_entry_itself(file, path)) {
        problem = "it is a link";
        return nullptr;
    }
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(file)) {
        problem = describe(GetLastError());
        return nullptr;
    }
    return std::make_unique<BlockOutputStream<HandleSink>>(std::move(sink));
}

} // namespace

std::unique_ptr<std::ostream> open_private_output(const std::string& path, std::string& problem) {
    if (refused_by_kind(GetFileAttributesA(path.c_str()), problem)) return nullptr;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it points
    // to; nobody else may open the file while it is written. An existing
    // file is opened without emptying it (it may be refused); a new one is
    // created only where nothing is, not even a link that leads nowhere.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) return take_existing(HandleSink(file), file, path, problem);
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            problem = describe(error);
            return nullptr;
        }
        file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) return std::make_unique<BlockOutputStream<HandleSink>>(HandleSink(file));
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            problem = describe(error);
            return nullptr;
        }
        // Something came to be at the name in between: look again.
    }
    // Neither there to open nor free to create: a link that leads nowhere.
    problem = "it is a link";
    return nullptr;
}
