// libFuzzer target: the hand-off file read back, as the export's job reads
// it. The bytes are written through HandOffFile::output() into a new
// hand-off file (in a folder of this run's own), and read back through
// input(), which reads the open file by position in blocks, by
// read_pgm_map. The file must give back exactly the bytes written, on each
// call of input(); the reader must take from it the map that it takes from
// the same bytes in memory (or none when that gives none) and stop at the
// same character, whatever the seeks of its text reading and its size check
// did to the file's blocks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "core/HandOffFile.h"
#include "tests/fuzz/pgm_checks.h"

namespace {

// A folder of this run's own, removed at its end (each hand-off file
// removes itself).
const std::string& folder() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/handoff_fuzz.XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr);
        return pattern + "/";
    }();
    return path;
}

void remove_folder() { ::rmdir(folder().c_str()); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder();
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::string problem;
    const std::unique_ptr<HandOffFile> handoff = HandOffFile::create(folder(), problem);
    require(handoff != nullptr);
    handoff->output().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(handoff->flush_output() && handoff->problem().empty());

    std::istream& whole = handoff->input();
    require(std::string(std::istreambuf_iterator<char>(whole), std::istreambuf_iterator<char>()) == bytes);

    std::istringstream memory(bytes);
    const std::unique_ptr<Map> expected = read_pgm_map(memory);
    std::istream& in = handoff->input();
    const std::unique_ptr<Map> read = read_pgm_map(in);
    require((read == nullptr) == (expected == nullptr));
    if (read) {
        PgmHeader h;
        std::istringstream head(bytes);
        require(read_pgm_header(head, h));
        check_map(*read, h);
        require(same_map(*read, *expected));
    }
    require(rest_of(in) == rest_of(memory));
    return 0;
}
