#include "core/HandOffFile.h"

#include <windows.h>

#include <cstdint>
#include <utility>

#include "core/BlockInputStream.h"
#include "core/SystemProblem.h"
#include "files/BlockOutputStream.h"

namespace {

// Writes to a handle that the file object owns; the first failure's error
// code goes to `error`.
class HandleSink {
public:
    HandleSink(HANDLE file, DWORD* error) : file_(file), error_(error) {}

    bool write(const char* p, std::size_t left) {
        while (left > 0) {
            const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file_, p, chunk, &written, nullptr) || written == 0) {
                if (*error_ == 0) *error_ = written == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
                return false;
            }
            p += written;
            left -= written;
        }
        return true;
    }

private:
    HANDLE file_;
    DWORD* error_;
};

// Reads the same handle by position.
class HandleSource {
public:
    explicit HandleSource(HANDLE file) : file_(file) {}

    std::uint64_t size() const {
        LARGE_INTEGER size{};
        return GetFileSizeEx(file_, &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    }

    std::size_t read_at(std::uint64_t at, char* p, std::size_t count) const {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD got = 0;
        if (!ReadFile(file_, p, chunk, &got, &where)) return 0; // ERROR_HANDLE_EOF at the end
        return got;
    }

private:
    HANDLE file_;
};

class WindowsHandOffFile final : public HandOffFile {
public:
    WindowsHandOffFile(HANDLE file, std::string path)
        : file_(file), path_(std::move(path)),
          output_(std::make_unique<BlockOutputStream<HandleSink>>(HandleSink(file, &error_))) {}

    // The last handle: the system deletes the file.
    ~WindowsHandOffFile() override {
        input_.reset();
        output_.reset();
        CloseHandle(file_);
    }

    const std::string& path() const override { return path_; }
    std::ostream& output() override { return *output_; }

    bool flush_output() override {
        output_->flush();
        return !output_->fail() && error_ == 0;
    }

    std::string problem() const override {
        if (error_ != 0) return system_problem(static_cast<int>(error_));
        return output_->fail() ? "a write failed" : "";
    }

    std::istream& input() override {
        input_ = std::make_unique<BlockInputStream<HandleSource>>(HandleSource(file_));
        return *input_;
    }

private:
    HANDLE file_;
    std::string path_;
    DWORD error_ = 0;
    std::unique_ptr<BlockOutputStream<HandleSink>> output_;
    std::unique_ptr<BlockInputStream<HandleSource>> input_;
};

// Twelve hexadecimal digits that differ between processes and calls: the
// high-resolution clock, the process and a counter, mixed.
std::string unique_tag() {
    static std::uint64_t counter = 0;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t bits = static_cast<std::uint64_t>(now.QuadPart) ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
    bits ^= bits >> 31;
    bits *= 0xBF58476D1CE4E5B9u;
    bits ^= bits >> 29;
    static const char digits[] = "0123456789abcdef";
    std::string tag(12, '0');
    for (char& c : tag) {
        c = digits[bits & 15];
        bits >>= 4;
    }
    return tag;
}

} // namespace

std::unique_ptr<HandOffFile> HandOffFile::create(const std::string& folder, std::string& problem) {
    // CREATE_NEW makes a new file or nothing: whatever is at the name
    // already (a file, a link, a folder) fails the call, and the next name
    // is tried. Nobody else may open the file while it exists.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "~temp." + unique_tag() + ".pgm";
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) return std::make_unique<WindowsHandOffFile>(file, std::move(path));
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            problem = system_problem(static_cast<int>(error));
            return nullptr;
        }
    }
    problem = "every name tried was taken";
    return nullptr;
}
