/*
 * Keeps runs with different options, or two whole builds at once, from mixing their files in one
 * folder. A run opens the folder's lock file, takes byte-range locks on it through `fd_`, then
 * compares the options recorded in the folder with its own, and records them when there is no
 * record yet. The run and shard locks last as long as the PyramidFolder object, so the caller must
 * keep it alive until its last file is written. Helpers report a problem as text, empty on
 * success, and the methods turn it into an output failure.
 */
#include "tiles/PyramidFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "files/ReplacingFile.h"
#include "tiles/ShardLists.h"

namespace fs = std::filesystem;

// The record is compared byte for byte, so the tolerance is printed with 17 significant digits,
// enough to tell any two doubles apart: 0.1 gives "0.10000000000000001". An outside height of 0
// adds nothing to the line. Any change of this format makes existing folders count as built with
// other options.
std::string pyramid_record(double tolerance_at_zoom0, bool normals, double outside_height) {
    char tolerance[40], outside[48] = "";
    std::snprintf(tolerance, sizeof tolerance, "%.17g", tolerance_at_zoom0);
    if (outside_height != 0.0) std::snprintf(outside, sizeof outside, " outside %.17g", outside_height);
    return std::string("optiland tiles pyramid\ntolerance ") + tolerance + " normals " + (normals ? "1" : "0") + outside +
           "\n";
}

std::string tile_path(const std::string& folder, const TileId& id) {
    return folder + "/" + std::to_string(id.z) + "/" + std::to_string(id.x) + "/" + std::to_string(id.y) + ".terrain";
}

// Makes the parent folders as needed, so the z and x folders of a tile appear with its first file.
// Returns an empty string on success, else a message ready to show.
std::string write_whole_file(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return "cannot make the folder of '" + path + "': " + ec.message();
    ReplacingFile file(path.c_str());
    if (!file.is_open()) return "cannot write '" + path + "': " + std::strerror(file.error());
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream's state goes into the commit, so a write that failed is reported here too.
    if (!file.commit(static_cast<bool>(file)))
        return "cannot write '" + path + "'" + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return {};
}

namespace {

// Bytes of the lock file that stand for locks; a lock may lie past the end of a file, so nothing
// is ever written there. Shard K locks byte kRecordByte + K: shard 1 takes byte 2, shard 3 byte 4,
// clear of these two.
constexpr off_t kRunByte = 0, kRecordByte = 1;

// An open-file-description lock on one byte of the lock file; `wait` for
// the one that is held for a moment only. 0, or the errno of the failure
// (EAGAIN when another run holds it).
int lock_byte(int fd, off_t byte, short type, bool wait) {
    // Zeroed as a whole because open-file-description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        // POSIX lets a held lock be reported as either errno; folding them leaves callers one
        // value to test.
        return errno == EACCES ? EAGAIN : errno;
    }
    return 0;
}

// "with a tolerance of E m at zoom 0 and normals", from a record's second
// line; the line itself when it is not one the tool writes.
std::string described(const std::string& record) {
    double tolerance = 0;
    int normals = 0;
    const std::size_t at = record.find('\n');
    const std::string line = at == std::string::npos ? record : record.substr(at + 1);
    if (std::sscanf(line.c_str(), "tolerance %lf normals %d", &tolerance, &normals) != 2) {
        std::string quoted(1, '\'');
        // With no line end, find gives npos, and the 80 characters still bound the quote.
        quoted.append(line, 0, std::min<std::size_t>(line.find('\n'), 80));
        quoted.push_back('\'');
        return quoted;
    }
    char text[120];
    std::snprintf(text, sizeof text, "a tolerance of %.9g m at zoom 0 and %s", tolerance,
                  normals == 1 ? "normals" : "no normals");
    return text;
}

// Whether the folder holds anything of a pyramid: layer.json, a zoom's
// folder or a shard's list.
bool holds_pyramid(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "layer.json" || parse_shard_list_name(name)) return true;
        if (parse_count(name, kHighestZoom) && entry.is_directory(ec)) return true;
    }
    return false;
}

// Removes the pyramid in the folder, layer.json first (so that no layer is
// left over a pyramid half removed), then the record, the shard lists and
// the zooms' folders; empty on success, else what failed.
std::string remove_pyramid(const std::string& folder) {
    std::error_code ec;
    const fs::path root(folder);
    // The record goes before the zooms' folders: if the removal stops halfway, the tiles left have
    // no record, and a later run without overwrite is refused. A file already missing is no error.
    // The lock file is not listed, since a new one in its place could be locked by another run
    // while this one holds the old.
    for (const char* name : {"layer.json", kFolderRecordName}) {
        fs::remove(root / name, ec);
        if (ec) return "cannot remove '" + (root / name).string() + "': " + ec.message();
    }
    // Collected first and removed after, so that the folder does not change under its iterator.
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // A separate code, so that a failed is_directory does not overwrite the one checked after
        // the loop.
        std::error_code kind;
        if (parse_shard_list_name(name) || (parse_count(name, kHighestZoom) && entry.is_directory(kind)))
            doomed.push_back(entry.path());
    }
    if (ec) return "cannot read the folder '" + folder + "': " + ec.message();
    for (const fs::path& path : doomed) {
        fs::remove_all(path, ec);
        if (ec) return "cannot remove '" + path.string() + "': " + ec.message();
    }
    return {};
}

std::string held(const std::string& folder) {
    return "another optiland run is writing into '" + folder + "' (it holds '" + folder + "/" + kFolderLockName +
           "'): wait for it to end, or choose another folder; only the shards of one run write into a folder at the "
           "same time";
}

} // namespace

PyramidFolder::~PyramidFolder() {
    // Closing the descriptor releases the locks still held through it.
    if (fd_ >= 0) close(fd_);
}

TilesFailure PyramidFolder::open_lock(const std::string& folder) {
    const std::string path = folder + "/" + kFolderLockName;
    // Opened for reading and writing because a shared lock needs the one and an exclusive lock the
    // other. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and the
    // locks with it.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return {TilesFailureKind::output, "cannot open the folder's lock '" + path + "': " + std::strerror(errno)};
    return {};
}

TilesFailure PyramidFolder::claim_for_run(const std::string& folder, int shard, int shards, double tolerance_at_zoom0,
                                           bool normals, bool overwrite, double outside_height) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        return {TilesFailureKind::output, "cannot make the folder of '" + folder + "/" + kFolderLockName + "': " +
                                 (ec ? ec.message() : std::string("'" + folder + "' is not a folder"))};
    if (TilesFailure problem = open_lock(folder); problem) return problem;

    // Shards share this byte, so they run side by side; a whole build or a merge needs it alone
    // and is refused at once, without waiting, while any of them holds it.
    if (const int e = lock_byte(fd_, kRunByte, shards > 1 ? F_RDLCK : F_WRLCK, false); e != 0)
        return {TilesFailureKind::output, e == EAGAIN ? held(folder) : "cannot lock '" + folder + "/" + kFolderLockName + "': " + std::strerror(e)};
    if (shards > 1)
        if (const int e = lock_byte(fd_, kRecordByte + shard, F_WRLCK, false); e != 0)
            return {TilesFailureKind::output, e == EAGAIN ? "another run of shard " + std::to_string(shard) + " is writing into '" +
                                                   folder + "': wait for it to end"
                                             : "cannot lock '" + folder + "/" + kFolderLockName + "': " + std::strerror(e)};

    // The record, read and written by one run at a time.
    if (const int e = lock_byte(fd_, kRecordByte, F_WRLCK, true); e != 0)
        return {TilesFailureKind::output, "cannot lock '" + folder + "/" + kFolderLockName + "': " + std::strerror(e)};
    const std::string path = folder + "/" + kFolderRecordName;
    const std::string ours = pyramid_record(tolerance_at_zoom0, normals, outside_height);
    std::string theirs;
    const bool recorded = fs::exists(path, ec);
    if (recorded) {
        std::ifstream in(path, std::ios::binary);
        char buffer[512];
        in.read(buffer, sizeof buffer);
        // A short read is normal here, and gcount tells its length. A record that cannot be opened
        // gives an empty text, which differs from `ours` and so refuses the run.
        theirs.assign(buffer, static_cast<std::size_t>(in.gcount()));
    }
    TilesFailure result;
    if (overwrite) {
        if (const std::string problem = remove_pyramid(folder); !problem.empty()) result = {TilesFailureKind::output, problem};
    } else if (recorded && theirs != ours) {
        result = {TilesFailureKind::output, "'" + folder + "' holds a pyramid made with " + described(theirs) + ", not " +
                                   described(ours) + " as this run: add --overwrite to build it afresh, or choose "
                                   "another folder"};
    } else if (!recorded && holds_pyramid(folder)) {
        result = {TilesFailureKind::output, "'" + folder + "' holds a pyramid whose options are not recorded (no '" +
                                   kFolderRecordName + "'): add --overwrite to build it afresh, or choose another folder"};
    }
    // Written before any tile and still under the record's lock: of two shards starting together,
    // the first records its options and the second waits, then compares with them.
    if (!result && (overwrite || !recorded))
        if (const std::string problem = write_whole_file(path, ours); !problem.empty()) result = {TilesFailureKind::output, problem};
    // Released early so that other shards can check the record while this one builds; the run and
    // shard bytes stay locked.
    lock_byte(fd_, kRecordByte, F_UNLCK, false);
    return result;
}

// Does not make the folder: a missing one fails when the lock file is opened. The exclusive lock
// fails while a shard is still running, and keeps new runs out afterwards.
TilesFailure PyramidFolder::lock_for_merge(const std::string& folder) {
    if (TilesFailure problem = open_lock(folder); problem) return problem;
    if (const int e = lock_byte(fd_, kRunByte, F_WRLCK, false); e != 0)
        return {TilesFailureKind::output, e == EAGAIN ? held(folder) : "cannot lock '" + folder + "/" + kFolderLockName + "': " + std::strerror(e)};
    return {};
}
