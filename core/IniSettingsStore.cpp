#include "core/IniSettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

// The string of a quoted value, or none when the quoting is broken. A value
// without quotes (written by hand) is taken as it stands.
std::optional<std::string> unquote(std::string_view raw) {
    if (raw.empty() || raw.front() != '"') return std::string(raw);
    std::string out;
    std::size_t i = 1;
    for (; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return std::nullopt;
        }
    }
    if (i + 1 != raw.size()) return std::nullopt; // no closing quote, or text after it
    return out;
}

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string reason(int error_number) { return std::strerror(error_number); }

// Creates the folders of `folder` that are missing, readable by the user
// alone as configuration folders are. On failure `failed` is the folder
// that could not be made, and errno says why.
bool make_folders(const std::string& folder, std::string& failed) {
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (part.empty() || ::mkdir(part.c_str(), 0700) == 0) continue;
        failed = part;
        if (errno != EEXIST) return false;
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

enum class ReadResult { Text, Missing, Unreadable };

// The whole text of the file at `path`, links followed. Missing also when a
// link's target or a folder on the way does not exist; Unreadable with
// `problem` saying why in every other case where the text cannot be had.
ReadResult read_whole_file(const std::string& path, std::string& text, std::string& problem) {
    // Without blocking, so that a pipe at the name does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ReadResult::Missing;
        problem = "the file " + path + " exists but cannot be read (" + reason(errno) + ")";
        return ReadResult::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = S_ISDIR(st.st_mode) ? path + " is a folder, not a settings file" : path + " is not a regular file";
        ::close(fd);
        return ReadResult::Unreadable;
    }
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = "the file " + path + " exists but cannot be read (" + reason(errno) + ")";
            ::close(fd);
            return ReadResult::Unreadable;
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::Text;
}

// The file that `path` stands for once symbolic links are followed: the
// link's target, its target's in turn, and so on. A target that does not
// exist is returned as it is (the save makes it, as writing through the link
// would). False with errno set when a link cannot be read or the links run
// in a loop.
bool follow_links(std::string path, std::string& target) {
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            target = path;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = path;
            return true;
        }
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) == link.size()) { // grew since lstat: try again
            --links;
            continue;
        }
        link.resize(static_cast<std::size_t>(n));
        // A relative target is relative to the link's folder.
        path = !link.empty() && link.front() == '/' ? link : folder_of(path) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// A name beside `target` for a new file, "<target>.XXXXXX" as mkstemp makes
// them; different for every call.
std::string spare_name(const std::string& target) {
    static unsigned calls = 0;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long bits = (static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull) ^
                              (static_cast<unsigned long long>(::getpid()) << 20) ^ ++calls;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = target + ".";
    for (int i = 0; i < 6; ++i) {
        name += letters[bits % 62];
        bits /= 62;
    }
    return name;
}

// Gives the file `fd` (open on an unnamed file in the folder of `target`)
// the name `target`, replacing what is there at once. Where `target` does
// not exist the link makes it; otherwise the file is linked to a spare name
// and renamed over the target. Unsupported (false with errno ENOENT) where
// /proc is not there to name the file by.
bool link_unnamed_file(int fd, const std::string& target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string spare = spare_name(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, spare.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(spare.c_str(), target.c_str()) == 0) return true;
        const int error_number = errno;
        ::unlink(spare.c_str());
        errno = error_number;
        return false;
    }
    errno = EEXIST;
    return false;
}

enum class Replaced { Yes, No, NoUnnamedFile };

// replace_file through an unnamed file (O_TMPFILE) in the target's folder,
// which gets its name only once it is complete and on disk: a process killed
// meanwhile leaves nothing. NoUnnamedFile where the file system or the
// system cannot make or name such a file.
Replaced replace_through_unnamed_file(const std::string& target, const std::string& text, mode_t mode,
                                      std::string& problem) {
    const std::string folder = folder_of(target);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return Replaced::NoUnnamedFile;
    if (!write_all(fd, text) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        problem = "cannot write the new settings in " + folder + " (" + reason(errno) + ")";
        ::close(fd);
        return Replaced::No;
    }
    const bool linked = link_unnamed_file(fd, target);
    const int error_number = errno;
    ::close(fd);
    if (linked) return Replaced::Yes;
    if (error_number == ENOENT) return Replaced::NoUnnamedFile;
    problem = "cannot put the new settings in the place of " + target + " (" + reason(error_number) + ")";
    return Replaced::No;
}

// replace_file through a named temporary file beside the target, for file
// systems without unnamed files: a process killed while it writes leaves
// the temporary file.
bool replace_through_named_file(const std::string& target, const std::string& text, mode_t mode,
                                std::string& problem) {
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        problem = "cannot write the new settings in " + folder_of(target) + " (" + reason(errno) + ")";
        return false;
    }
    const bool written = write_all(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int error_number = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed) error_number = errno;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        problem = "cannot write the new settings in " + folder_of(target) + " (" + reason(error_number) + ")";
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error_number = errno;
        ::unlink(temporary.c_str());
        problem = "cannot put the new settings in the place of " + target + " (" + reason(error_number) + ")";
        return false;
    }
    return true;
}

// Replaces the file `target` (or makes it) with `text` and the permissions
// `mode`, all at once: the new file is written in the target's folder,
// flushed to disk and renamed over the target, so that a crash leaves the
// old file or the new one, never a part. False with `problem` saying why.
bool replace_file(const std::string& target, const std::string& text, mode_t mode, std::string& problem) {
    Replaced replaced = replace_through_unnamed_file(target, text, mode, problem);
    if (replaced == Replaced::NoUnnamedFile)
        replaced = replace_through_named_file(target, text, mode, problem) ? Replaced::Yes : Replaced::No;
    if (replaced != Replaced::Yes) return false;
    // The rename itself lasts once the folder is on disk.
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

std::string IniSettingsStore::file_for(std::string_view config_folder, std::string_view key_path) {
    std::string path(config_folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    bool first = true;
    std::size_t at = 0;
    while (at <= key_path.size()) {
        std::size_t next = key_path.find('\\', at);
        if (next == std::string_view::npos) next = key_path.size();
        const std::string_view part = key_path.substr(at, next - at);
        at = next + 1;
        if (part.empty() || (first && same_setting_name(part, "software"))) {
            first = false;
            continue;
        }
        first = false;
        path += '/';
        path += part;
    }
    return path + "/settings.ini";
}

std::unique_ptr<IniSettingsStore> IniSettingsStore::open_user_store(std::string_view key_path) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string config;
    // XDG base directories must be absolute paths; a relative
    // one is ignored.
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return nullptr;
        config = std::string(home) + "/.config";
    }
    return std::make_unique<IniSettingsStore>(file_for(config, key_path));
}

IniSettingsStore::IniSettingsStore(std::string path) : path_(std::move(path)) {
    std::string whole;
    // A file that exists but cannot be read is not taken for an empty one:
    // the save would replace it with our lines alone.
    if (read_whole_file(path_, whole, unreadable_) != ReadResult::Text) return;
    std::istringstream in(whole);
    std::string text;
    std::string section;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        Line line{text, section, {}, {}};
        const std::string_view t = trim(text);
        if (!t.empty() && t.front() == '[' && t.back() == ']') {
            section = std::string(trim(t.substr(1, t.size() - 2)));
            line.section = section;
        } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
            const std::size_t eq = t.find('=');
            if (eq != std::string_view::npos && eq > 0) {
                line.key = std::string(trim(t.substr(0, eq)));
                line.value = std::string(trim(t.substr(eq + 1)));
            }
        }
        lines_.push_back(std::move(line));
    }
}

std::optional<std::string> IniSettingsStore::raw_value(std::string_view section, std::string_view key) const {
    // The last of repeated keys wins, as a later line overrides an earlier one.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (!it->key.empty() && same_setting_name(it->section, section) && same_setting_name(it->key, key))
            return it->value;
    }
    return std::nullopt;
}

void IniSettingsStore::set_raw(std::string_view section, std::string_view key, std::string value) {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (!it->key.empty() && same_setting_name(it->section, section) && same_setting_name(it->key, key)) {
            it->text = it->key + "=" + value;
            it->value = std::move(value);
            return;
        }
    }
    // A new key goes after the last line of its section; a new section at
    // the end of the file.
    std::size_t insert_at = lines_.size();
    bool found = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (same_setting_name(lines_[i].section, section)) {
            found = true;
            if (!trim(lines_[i].text).empty()) insert_at = i + 1;
        }
    }
    const std::string name(section);
    if (!found) {
        if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back(Line{"", lines_.back().section, {}, {}});
        lines_.push_back(Line{"[" + name + "]", name, {}, {}});
        insert_at = lines_.size();
    }
    Line line{std::string(key) + "=" + value, name, std::string(key), value};
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(line));
}

int IniSettingsStore::read_integer(std::string_view section, std::string_view key, int default_value) const {
    const std::optional<std::string> raw = raw_value(section, key);
    if (!raw || raw->empty()) return default_value;
    int value = 0;
    const char* begin = raw->data();
    const char* end = begin + raw->size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return default_value;
    return value;
}

double IniSettingsStore::read_float(std::string_view section, std::string_view key, double default_value) const {
    const std::optional<std::string> raw = raw_value(section, key);
    if (!raw || raw->empty()) return default_value;
    double value = 0.0;
    const char* begin = raw->data();
    const char* end = begin + raw->size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return default_value;
    return value;
}

std::string IniSettingsStore::read_string(std::string_view section, std::string_view key,
                                          std::string_view default_value) const {
    const std::optional<std::string> raw = raw_value(section, key);
    if (!raw) return std::string(default_value);
    std::optional<std::string> value = unquote(*raw);
    return value ? *value : std::string(default_value);
}

void IniSettingsStore::write_integer(std::string_view section, std::string_view key, int value) {
    set_raw(section, key, std::to_string(value));
}

void IniSettingsStore::write_float(std::string_view section, std::string_view key, double value) {
    // Shortest text that reads back as the same double.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    set_raw(section, key, std::string(buffer, result.ptr));
}

void IniSettingsStore::write_string(std::string_view section, std::string_view key, std::string_view value) {
    set_raw(section, key, quote(value));
}

bool IniSettingsStore::save() {
    save_problem_.clear();
    if (!unreadable_.empty()) {
        save_problem_ = unreadable_;
        return false;
    }
    std::string text;
    for (const Line& line : lines_) {
        text += line.text;
        text += '\n';
    }
    std::string failed;
    if (!make_folders(folder_of(path_), failed)) {
        save_problem_ = "cannot create the folder " + failed + " (" + reason(errno) + ")";
        return false;
    }
    std::string target;
    if (!follow_links(path_, target)) {
        save_problem_ = "cannot follow the link " + path_ + " (" + reason(errno) + ")";
        return false;
    }
    mode_t mode = 0600; // a new file: readable by the user alone, as settings should be
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            save_problem_ = target + " is not a regular file";
            return false;
        }
        // A file the user may not write is not replaced either, although
        // the folder would allow it.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            save_problem_ = "the file " + target + " is not writable (" + reason(errno) + ")";
            return false;
        }
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        save_problem_ = "cannot reach the file " + target + " (" + reason(errno) + ")";
        return false;
    }
    return replace_file(target, text, mode, save_problem_);
}
