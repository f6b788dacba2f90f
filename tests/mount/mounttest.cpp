/*
 * Prepares packed files for the mount tests, either indexed in-process or served by a real cvpack
 * process. Mount state is read from the kernel's mount table, which both the start-up wait and the
 * teardown poll or check. A foreground server's pid stays in `server` until it is reaped, then
 * becomes -1 so that no later wait or kill uses a stale pid.
 */
#include "mount/mounttest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace mounttest {

IndexedArchive::IndexedArchive(const cvtest::Bytes& packed) : path(dir / "a.cvp") {
    cvtest::write_file(path, packed);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    cv::Error why;
    // A failed open skips the build; either failure is recorded without stopping the constructor.
    EXPECT_TRUE(fd >= 0 && index.build(fd, why)) << why.reason;
}

IndexedArchive::~IndexedArchive() {
    if (fd >= 0) close(fd);
}

const cv::IndexedEntry& IndexedArchive::entry(const std::string& stored_path) const {
    for (const cv::IndexedEntry& e : index.entries())
        if (e.path == stored_path) return e;
    throw std::runtime_error("no entry " + stored_path);
}

std::string why_no_fuse() {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse cannot be opened here: ") + std::strerror(errno);
    close(fd);
    return {};
}

bool is_mounted(const std::string& point) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string skip, at, word;
        fields >> skip >> skip >> skip >> skip >> at;
        // The number of optional fields varies, so the type is found as the word after the lone
        // "-".
        while (fields >> word && word != "-") {
        }
        fields >> word;
        if (at == point && word == "fuse.cvpack") return true;
    }
    return false;
}

Mount::Mount(const cvtest::Bytes& packed, const std::vector<std::string>& options,
             bool foreground) {
    cvtest::write_file(archive, packed);
    mkdir(point.c_str(), 0755);
    std::vector<std::string> args = {"mount"};
    if (foreground) args.push_back("-f");
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive);
    args.push_back(point);
    if (!foreground) {
        result = cvtest::run_cvpack(args, dir.path());
        return;
    }
    server = cvtest::start_program(CVPACK_BIN, args, dir.path(), "/dev/null", dir / "out", errors);
    // Up to 3000 polls of 10 ms, about 30 seconds, ending early once the mount appears or the
    // server exits.
    for (int i = 0; i < 3000 && !mounted(); i++) {
        if (waitpid(server, &result.status, WNOHANG) == server) {
            server = -1;
            result.err = cvtest::read_text(errors);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Mount::wait_server(int seconds) {
    if (server < 0) return -1;
    for (int i = 0; i < seconds * 100; i++) {
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            // A death by signal maps above 128, so SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

Mount::~Mount() {
    // Unmounting comes first because it lets the server end by itself; -z detaches even a busy
    // mount.
    if (mounted()) cvtest::sh("fusermount3 -u -z '" + point + "'");
    if (server >= 0 && wait_server(30) < 0) {
        kill(server, SIGKILL);
        // Reaps the killed child so no zombie remains.
        waitpid(server, nullptr, 0);
    }
}

}  // namespace mounttest
