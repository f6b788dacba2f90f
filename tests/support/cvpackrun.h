// Runs of the built cvpack for the end-to-end tests (cvtests defines
// CVPACK_BIN).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/sandbox.h"

extern char** environ;

namespace cvtest {

// Runs cvpack with the arguments in cwd, standard input from `input` (or
// /dev/null), standard output and error caught.  `env` entries are added to
// the environment.
inline RunResult run_cvpack(const std::vector<std::string>& args, const std::string& cwd,
                            const std::string& input = "/dev/null",
                            const std::vector<std::string>& env = {}) {
    TempDir logs;
    const std::string outpath = logs / "stdout", errpath = logs / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outpath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errpath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s{CVPACK_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; e++) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, CVPACK_BIN, &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start cvpack");
    posix_spawn_file_actions_destroy(&actions);
    int ws = 0;
    waitpid(pid, &ws, 0);
    RunResult r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_text(outpath);
    r.err = read_text(errpath);
    return r;
}

}  // namespace cvtest
