// Shared helpers for the tests: a fresh folder per test, files in and out,
// and a run of the real program.
#pragma once

#include <string>
#include <vector>

#include "packbuild.h"

namespace cvtest {

// A new empty folder, removed with everything in it when the object goes.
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
// of the disk and holds one file, "sentinel".
struct Sandbox {
    TempDir top;
    std::string work = top / "work", outside = top / "outside";
    Sandbox();
    // Empties work/ for the next run by making it anew.
    void fresh_work() const;
    // outside/ holds its sentinel unchanged, and nothing but work/, outside/
    // and the names in `also` stands beside them.
    bool outside_untouched(const std::vector<std::string>& also = {}) const;
};

struct RunResult {
    int status = -1;  // exit status, or -1 if the program did not exit normally
    std::string out, err;
    std::vector<std::string> out_lines() const;
};

// Runs the built cvunpack with the given arguments in the folder cwd.
RunResult run_cvunpack(const std::vector<std::string>& args, const std::string& cwd);

// Writes the packed file into a folder of its own and unpacks it in cwd.
RunResult unpack_bytes(const cvtest::Bytes& packed, const std::string& cwd);

void write_file(const std::string& path, const cvtest::Bytes& data);
cvtest::Bytes read_file(const std::string& path);
bool exists(const std::string& path);  // without following a final symbolic link
// Every path below root, relative to it, sorted; directories end in '/'.
std::vector<std::string> list_tree(const std::string& root);

// The two title lines every run starts with.
std::vector<std::string> title_lines();
// A whole run's standard output: the title lines, then these.
std::vector<std::string> with_title(const std::vector<std::string>& rest);

// A file entry's header with this fsize, then hand-made chunks: each pair is
// a chunk's original size and its stored bytes.
cvtest::Bytes file_with_chunks(const std::string& name, std::int32_t fsize,
                               const std::vector<std::pair<std::int32_t, cvtest::Bytes>>& chunks);
cvtest::Bytes concat(cvtest::Bytes a, const cvtest::Bytes& b);

}  // namespace cvtest
