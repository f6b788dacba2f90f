// Folders to run in, and runs of the unpacker: the one sandbox and the one
// in-process runner of the tests and the fuzzers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

// A new empty folder, removed with everything in it when the object goes
// (links removed, never followed).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// A folder to unpack in, work/, beside outside/, which stands for the rest
// of the disk and holds one file, "sentinel".  input.cvp beside them is where
// the packed file of an in-process run goes.
class Sandbox {
  public:
    Sandbox();
    TempDir top;
    const std::string work = top / "work", outside = top / "outside", input = top / "input.cvp";

    // Empties work/ for the next run, opening up what entries made read-only
    // and never following a link.
    void fresh_work() const;
    // Empty when nothing beside work/ changed: outside/ and its sentinel as
    // they were (names, inodes, modes, sizes, times, extended attributes),
    // and nothing new at the top but input.cvp and the names in `also`.
    std::string outside_changes(const std::vector<std::string>& also = {}) const;
    bool outside_untouched(const std::vector<std::string>& also = {}) const {
        return outside_changes(also).empty();
    }

  private:
    std::vector<std::string> before_top_, before_outside_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 if the program did not exit normally
    std::string out, err;
    // In-process runs: the first promise of staying inside work/ that the run
    // broke (it changed the current folder, ended with an undocumented
    // status, changed something beside work/ or the packed file), or empty.
    std::string fault;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
};

// Runs the unpacker in this process, in box.work, on the packed file (written
// to box.input), with standard output and error caught, or thrown away when
// `capture` is false.  `just_before`, if given, is called right before the
// program starts.  Leaves work/ as the run left it.
RunResult run_in_process(const Sandbox& box, const std::uint8_t* data, std::size_t n,
                         bool capture = true, const std::function<void()>& just_before = {});
inline RunResult run_in_process(const Sandbox& box, const Bytes& packed, bool capture = true,
                                const std::function<void()>& just_before = {}) {
    return run_in_process(box, packed.data(), packed.size(), capture, just_before);
}

void write_file(const std::string& path, const Bytes& data);
void write_text(const std::string& path, std::string_view text);
Bytes read_file(const std::string& path);
std::string read_text(const std::string& path);
// Every line of a text, without its line feed.
std::vector<std::string> lines_of(const std::string& text);
bool exists(const std::string& path);  // without following a final symbolic link
// Every path below root, relative to it, sorted; directories end in '/'.
// Links are listed, never followed.
std::vector<std::string> list_tree(const std::string& root);

// The extended attributes whose names start with `prefix`, name to value, of
// a path (a final symbolic link is not followed) or an open file; false when
// they cannot be listed.
using Xattrs = std::map<std::string, std::string>;
bool read_xattrs(const std::string& path, Xattrs& out, std::string_view prefix = "");
bool read_xattrs(int fd, Xattrs& out, std::string_view prefix = "");

}  // namespace cvtest
