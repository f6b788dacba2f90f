// Shared helpers for the tests: the sandbox and runners, packed files built
// on purpose, and what every run prints.
#pragma once

#include <string>
#include <vector>

#include "packbuild.h"
#include "support/sandbox.h"

namespace cvtest {

// Runs the built cvunpack with the given arguments in the folder cwd.
RunResult run_cvunpack(const std::vector<std::string>& args, const std::string& cwd);
// Writes the packed file into a folder of its own and unpacks it in cwd.
RunResult unpack_bytes(const Bytes& packed, const std::string& cwd);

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
