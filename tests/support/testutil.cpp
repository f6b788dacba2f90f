#include "support/testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace cvtest {

RunResult run_cvunpack(const std::vector<std::string>& args, const std::string& cwd) {
    TempDir logs;
    const std::string outpath = logs / "stdout", errpath = logs / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outpath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errpath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s{CVUNPACK_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    RunResult r;
    if (posix_spawn(&pid, CVUNPACK_BIN, &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start cvunpack");
    posix_spawn_file_actions_destroy(&actions);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_text(outpath);
    r.err = read_text(errpath);
    return r;
}

RunResult unpack_bytes(const Bytes& packed, const std::string& cwd) {
    TempDir src;
    write_file(src / "test.cvp", packed);
    return run_cvunpack({src / "test.cvp"}, cwd);
}

std::vector<std::string> title_lines() {
    return {"Corvane Unpacker Version 1.1F ",
            "Copyright (c) Corvane; this edition unpacks on Linux "};
}

std::vector<std::string> with_title(const std::vector<std::string>& rest) {
    std::vector<std::string> all = title_lines();
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

cvtest::Bytes file_with_chunks(const std::string& name, std::int32_t fsize,
                               const std::vector<std::pair<std::int32_t, cvtest::Bytes>>& chunks) {
    cvtest::Bytes out;
    cv::PackHeader h = cvtest::make_header({.name = name});
    h.fsize = fsize;
    cvtest::append_header(out, h);
    for (const auto& [osize, data] : chunks)
        cvtest::append_chunk(out, osize, static_cast<std::int32_t>(data.size()), data);
    return out;
}

cvtest::Bytes concat(cvtest::Bytes a, const cvtest::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace cvtest
