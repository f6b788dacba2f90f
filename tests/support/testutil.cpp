/*
 * Runs programs as child processes with redirected streams, builds packed bytes by hand, and turns
 * file trees into strings that tests can compare. run_program and FifoRun both launch through
 * start_program: the first waits at once and reads back the output files, while the second keeps
 * the write end of a FIFO open so a test can act while the program runs. A FifoRun goes from
 * construction through sends and waits to finish(), which gives up both the descriptor and the
 * pid. The tree descriptions have a fixed field order that forget_time relies on.
 */
#include "support/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cvtest {

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& input, const std::string& out,
                    const std::string& err, const std::vector<std::string>& env) {
    // The child performs these actions in the order added. The three opens come before the change
    // of folder, so relative stream paths resolve against the caller's folder, not `cwd`.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_s is complete: a later insertion could move the strings
    // and leave them dangling. The same holds for env_s below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; e++) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    const int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, and pid has a usable value
    // only when r is 0.
    if (r != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input,
                      const std::vector<std::string>& env) {
    TempDir logs;
    const std::string outpath = logs / "stdout", errpath = logs / "stderr";
    const pid_t pid = start_program(program, args, cwd, input, outpath, errpath, env);
    int ws = 0;
    waitpid(pid, &ws, 0);
    RunResult r;
    // A program ended by a signal gives -1 here, whereas FifoRun::finish() tells which signal it
    // was. The logs are read after the wait, so they are complete.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_text(outpath);
    r.err = read_text(errpath);
    return r;
}

RunResult run_cvunpack(const std::vector<std::string>& args, const std::string& cwd) {
    return run_program(CVUNPACK_BIN, args, cwd);
}

RunResult unpack_bytes(const Bytes& packed, const std::string& cwd) {
    TempDir src;
    write_file(src / "test.cvp", packed);
    return run_cvunpack({src / "test.cvp"}, cwd);
}

RunResult run_cvpack(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& input, const std::vector<std::string>& env) {
    return run_program(CVPACK_BIN, args, cwd, input, env);
}

FifoRun::FifoRun(const std::string& fifo, const std::string& program,
                 const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& out, const std::string& err)
    : fifo_(fifo), err_(err) {
    // The FIFO has to exist before the program starts, since the program opens it by name.
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo_);
    pid_ = start_program(program, args, cwd, "/dev/null", out, err);
    // O_CLOEXEC keeps the write end out of programs started later; a copy held there would stop
    // the reader from seeing end of file.
    fd_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);  // once the program has opened it
    if (fd_ < 0) throw std::runtime_error("cannot open " + fifo_);
}

FifoRun::~FifoRun() {
    // Closing comes before waiting: a program still reading needs the end of file to finish. After
    // finish() both members are -1 and nothing is done here.
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

void FifoRun::send(const Bytes& bytes) {
    std::size_t done = 0;
    // write() may take only part of the bytes, so each round continues after what was accepted.
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("cannot write to " + fifo_);
        done += static_cast<std::size_t>(n);
    }
}

std::string FifoRun::wait_for_descriptor(const std::function<bool(const std::string&)>& wanted) {
    // Each entry in this folder is a link from a descriptor number to the file it has open.
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (int i = 0; i < 60000; i++) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            const std::string target = std::filesystem::read_symlink(e.path(), ec);
            // A descriptor can close between the listing and this read; the error then skips it,
            // and the next round looks again.
            if (!ec && wanted(target)) return target;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

bool FifoRun::wait_for(const std::string& path) {
    // The links in /proc hold absolute, resolved paths, so the wanted path is brought to that
    // form. The weak variant accepts a path whose last parts do not exist yet.
    const std::string want = std::filesystem::weakly_canonical(path);
    return !wait_for_descriptor([&](const std::string& p) { return p == want; }).empty();
}

// Call this before finish(), which sets pid_ to -1; kill() takes -1 to mean every process the
// caller may signal.
void FifoRun::signal(int sig) {
    kill(pid_, sig);
}

int FifoRun::finish() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    int ws = 0;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    // A program ended by SIGINT (2) gives 130.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
}

std::string FifoRun::err() const {
    return read_text(err_);
}

// A file reads like "420 t1700000000 5b#HASH [user.x=v]": mode 0644 in decimal, time, size and
// content hash, then attributes. std::hash is only sure to repeat within one execution, so don't
// store these strings as expected values.
std::map<std::string, std::string> describe_tree(const std::string& root, bool folder_times) {
    std::map<std::string, std::string> d;
    for (const auto& rel : list_tree(root)) {
        const std::string p = root + "/" + rel;
        struct stat st;
        lstat(p.c_str(), &st);
        std::string s = std::to_string(st.st_mode & 07777);
        if (S_ISREG(st.st_mode) || folder_times) s += " t" + std::to_string(st.st_mtime);
        if (S_ISREG(st.st_mode)) {
            const Bytes b = read_file(p);
            s += " " + std::to_string(b.size()) + "b#" +
                 std::to_string(std::hash<std::string>{}(std::string(b.begin(), b.end())));
        }
        Xattrs xattrs;
        read_xattrs(p, xattrs);
        // The values include their closing NUL, hence the explicit length 4; without it the string
        // would end at three characters and never match.
        for (const auto& [name, value] : xattrs)
            if (name != "user.DOSATTRIB" ||
                (value != std::string("0x0\0", 4) && value != std::string("0x1\0", 4)))
                s += " [" + name + "=" + value + "]";
        d[rel] = s;
    }
    return d;
}

void forget_time(std::map<std::string, std::string>& tree, const std::string& path) {
    const auto it = tree.find(path);
    const std::size_t at = it == tree.end() ? std::string::npos : it->second.find(" t");
    if (at == std::string::npos) {
        ADD_FAILURE() << path << ": no time in the tree's description";
        return;
    }
    // "420 t17 5b#9" becomes "420 5b#9". When the time is the last field, find gives npos and
    // erase stops at the end of the string.
    it->second.erase(at, it->second.find(' ', at + 1) - at);
}

ShellResult sh(const std::string& command) {
    ShellResult r;
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    // Reads to end of file before pclose, so the command is never stuck on a full pipe; appending
    // by count keeps NUL bytes.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

EastZone::EastZone() {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv. had_tz_ tells an unset
    // TZ from an empty one when restoring.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", kEastZone, 1);
    tzset();
}

EastZone::~EastZone() {
    if (had_tz_)
        setenv("TZ", old_tz_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::time_t east_zone_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says; local noon is 09:00 UTC, hence the three
    // hours taken off.
    return timegm(&tm) - 3 * 3600;
}

Xattrs user_xattrs(const std::string& path) {
    Xattrs x;
    if (!read_xattrs(path, x, "user."))
        ADD_FAILURE() << "cannot list the attributes of " << path << ": " << std::strerror(errno);
    return x;
}

Xattrs user_xattrs(int fd) {
    Xattrs x;
    if (!read_xattrs(fd, x, "user."))
        ADD_FAILURE() << "cannot list the attributes of descriptor " << fd << ": "
                      << std::strerror(errno);
    return x;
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
    auto h = cvtest::make_header({.meta = {.name = name}});
    // Written straight into the finished header, so fsize may disagree with the chunks or be
    // negative.
    cv::put_le32(h.data() + cv::OFF_FSIZE, static_cast<std::uint32_t>(fsize));
    cvtest::append_header(out, h);
    for (const auto& [osize, data] : chunks)
        cvtest::append_chunk(out, osize, static_cast<std::int32_t>(data.size()), data);
    return out;
}

cvtest::Bytes overflowing_stream(int copies) {
    cvtest::Bytes out = {0, 6};
    unsigned acc = 0, nbits = 0;
    // Appends the low n bits of v, lowest first, filling each byte from bit 0. The first two calls
    // below give 0xC2 and carry one bit over.
    auto put = [&](unsigned v, unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            acc |= (v >> i & 1) << nbits;
            if (++nbits == 8) out.push_back(static_cast<std::uint8_t>(acc)), acc = 0, nbits = 0;
        }
    };
    put(0, 1), put('a', 8);
    // Each copy takes 1+7+8+2+6 = 24 bits. With 2000 copies the stream has 9 + 48000 + 16 = 48025
    // bits, so 6004 bytes after the two leading ones, and expands to over a million.
    for (int i = 0; i < copies; i++) put(1, 1), put(0, 7), put(254, 8), put(3, 2), put(0, 6);
    put(1, 1), put(0, 7), put(255, 8);
    if (nbits > 0) out.push_back(static_cast<std::uint8_t>(acc));
    return out;
}

// The set {2, 3, 5} gives {2}; an empty set gives an empty one.
cpu_set_t first_cpu_of(const cpu_set_t& allowed) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    return one;
}

cvtest::Bytes concat(cvtest::Bytes a, const cvtest::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace cvtest
