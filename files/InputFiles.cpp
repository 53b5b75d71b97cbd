/*
 * Recognises an output path that is one of the input's own files. The constructor records the
 * device and inode of each regular file, and refusal() compares the path's pair with them, so
 * another spelling or a link to the same file still matches.
 */
#include "files/InputFiles.h"

#include <sys/stat.h>

namespace {

bool identify(const std::string& path, struct stat& st) { return !path.empty() && ::stat(path.c_str(), &st) == 0; }

} // namespace

InputFiles::InputFiles(const std::string& input, const std::vector<std::string>& files) : input_(input) {
    struct stat st {};
    if (input != "-" && identify(input, st) && S_ISREG(st.st_mode)) {
        files_.push_back({st.st_dev, st.st_ino});
        input_is_file_ = true;
    }
    for (const std::string& file : files)
        if (identify(file, st) && S_ISREG(st.st_mode)) files_.push_back({st.st_dev, st.st_ino});
}

std::string InputFiles::refusal(const std::string& path, const std::string& role, const std::string& of) const {
    struct stat st {};
    if (path == "-" || !identify(path, st) || !S_ISREG(st.st_mode)) return {};
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].device != st.st_dev || files_[i].inode != st.st_ino) continue;
        const std::string named = role + " '" + path + "'" + (of.empty() ? "" : " " + of);
        // Slot 0 is the input only if the constructor recorded it; for input "-" it holds the
        // first regular file of the list.
        if (i == 0 && input_is_file_) return named + " is the input file";
        return named + " is a file of input '" + input_ + "' (GDAL reads it with the raster)";
    }
    return {};
}
