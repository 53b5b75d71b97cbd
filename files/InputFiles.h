// The files a run's input consists of, so that nothing the run writes lands
// on one of them: the raster and what GDAL reads with it (a header or a CRS
// file beside it, a world file, a VRT's sources: GDAL's list of the
// dataset's files), or the PGM alone. Files are told apart by what they are
// (device and inode), not by their names: a name that leads to one of them,
// through a symbolic or a hard link, is refused as the file itself is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class InputFiles {
public:
    InputFiles() = default;
    // `input` as the user named it; `files` the names of the files it
    // consists of (GDAL's list; the input's own name is added). Names that
    // lead to no file (GDAL's /vsi paths, standard input) are left out.
    InputFiles(const std::string& input, const std::vector<std::string>& files);

    // Empty when a file written at `path` leaves every file of the input as
    // it is (it leads to none of them, or to nothing yet); otherwise the
    // line that refuses it: "ROLE 'PATH' OF is the input file" (or "is a
    // file of input ..."), `role` and `of` saying what the file is ("the CRS
    // file", "of output 'x.obj'").
    std::string refusal(const std::string& path, const std::string& role, const std::string& of = {}) const;

private:
    struct Id {
        dev_t device;
        ino_t inode;
    };
    std::string input_;
    std::vector<Id> files_; // files_[0] is the input itself, when it is a file
    bool input_is_file_ = false;
};
