#include "testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace cvtest {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cvtest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make read-only files and folders; open them up so they can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

Sandbox::Sandbox() {
    fs::create_directory(work);
    fs::create_directory(outside);
    write_file(outside + "/sentinel", cvtest::to_bytes("sentinel"));
}

void Sandbox::fresh_work() const {
    fs::remove_all(work);
    fs::create_directory(work);
}

bool Sandbox::outside_untouched(const std::vector<std::string>& also) const {
    std::vector<std::string> top_level, want = also;
    for (const auto& e : fs::directory_iterator(top.path()))
        top_level.push_back(e.path().filename().string());
    want.push_back("outside");
    want.push_back("work");
    std::sort(top_level.begin(), top_level.end());
    std::sort(want.begin(), want.end());
    return top_level == want && list_tree(outside) == std::vector<std::string>{"sentinel"} &&
           read_file(outside + "/sentinel") == cvtest::to_bytes("sentinel");
}

std::vector<std::string> RunResult::out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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
    auto slurp = [](const std::string& p) {
        cvtest::Bytes b = read_file(p);
        return std::string(b.begin(), b.end());
    };
    r.out = slurp(outpath);
    r.err = slurp(errpath);
    return r;
}

RunResult unpack_bytes(const cvtest::Bytes& packed, const std::string& cwd) {
    TempDir src;
    write_file(src / "test.cvp", packed);
    return run_cvunpack({src / "test.cvp"}, cwd);
}

void write_file(const std::string& path, const cvtest::Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

cvtest::Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return cvtest::Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        if (e.is_directory() && !e.is_symlink()) rel += '/';
        names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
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
