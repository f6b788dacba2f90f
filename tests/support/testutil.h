// Shared helpers for the tests: the sandbox and runners, packed files built
// on purpose, what every run prints, the programs and shell commands run
// from a test, a fixed time zone, and a file's user. attributes.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packbuild.h"
#include "support/sandbox.h"

namespace cvtest {

// Starts `program` with `args` in the folder `cwd`: standard input from the
// file `input`, standard output and error into the files `out` and `err`,
// `env` added to the environment.  Its pid; throws when it cannot start.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::string& input, const std::string& out,
                    const std::string& err, const std::vector<std::string>& env = {});
// Runs it to its end, with what it printed.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input = "/dev/null",
                      const std::vector<std::string>& env = {});

// Runs the built cvunpack with the given arguments in the folder cwd.
RunResult run_cvunpack(const std::vector<std::string>& args, const std::string& cwd);
// Writes the packed file into a folder of its own and unpacks it in cwd.
RunResult unpack_bytes(const Bytes& packed, const std::string& cwd);
// Runs the built cvpack likewise, standard input from `input`.
RunResult run_cvpack(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& input = "/dev/null",
                     const std::vector<std::string>& env = {});

// A real program reading its packed file from a FIFO, so that a test can
// write the packed file piece by piece and act in between.
class FifoRun {
  public:
    // Makes the FIFO at `fifo` and starts `program` with `args` (which name
    // the FIFO) in `cwd`, its output into the files `out` and `err`; returns
    // once the program has opened the FIFO.
    FifoRun(const std::string& fifo, const std::string& program,
            const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err);
    ~FifoRun();
    FifoRun(const FifoRun&) = delete;
    FifoRun& operator=(const FifoRun&) = delete;
    void send(const Bytes& bytes);
    // Waits (at most a minute) until the program holds a descriptor of a
    // path for which `wanted` is true; that path, or "" on time out.
    std::string wait_for_descriptor(const std::function<bool(const std::string&)>& wanted);
    // The same for one path.
    bool wait_for(const std::string& path);
    void signal(int sig);
    // Ends the input and waits for the program: its exit status, or 128 and
    // the signal that ended it.
    int finish();
    std::string err() const;

  private:
    std::string fifo_, err_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

struct ShellResult {
    int status = -1;  // exit status, or -1 if the shell did not exit normally
    std::string out;  // standard output and error together
};
ShellResult sh(const std::string& command);

// A zone three hours east of UTC without summer time (TZ's value), so that a
// stamp read as UTC, or the zone ignored, shows.  While an EastZone lives it
// is this process's local time.
inline constexpr char kEastZone[] = "<+03>-3";
class EastZone {
  public:
    EastZone();
    ~EastZone();
    EastZone(const EastZone&) = delete;
    EastZone& operator=(const EastZone&) = delete;

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};
// The moment a local time in that zone names.
std::time_t east_zone_time(int year, int month, int day, int hour, int minute, int second);

// Every user. attribute of a path (a final link not followed) or an open
// file, name to value; one whose attributes cannot be listed fails the test.
Xattrs user_xattrs(const std::string& path);
Xattrs user_xattrs(int fd);

// What a tree holds, path by path: kind, contents, mode, user.* attributes
// and (for files, or folders when `folder_times`) modification time.  An
// attribute word that says no more than the mode is left out, so that trees
// from sources without it compare.
std::map<std::string, std::string> describe_tree(const std::string& root, bool folder_times);
// The time taken out of one path's description: a file that keeps the time
// it was written differs in it from one run to the next.
void forget_time(std::map<std::string, std::string>& tree, const std::string& path);

// The two title lines every run starts with.
std::vector<std::string> title_lines();
// A whole run's standard output: the title lines, then these.
std::vector<std::string> with_title(const std::vector<std::string>& rest);

// A file entry's header with this fsize, then hand-made chunks: each pair is
// a chunk's original size and its stored bytes.
cvtest::Bytes file_with_chunks(const std::string& name, std::int32_t fsize,
                               const std::vector<std::pair<std::int32_t, cvtest::Bytes>>& chunks);
cvtest::Bytes concat(cvtest::Bytes a, const cvtest::Bytes& b);
// A stream of copies of 518 bytes (25 bits each): 2000 of them expand beyond
// what a chunk may hold.
cvtest::Bytes overflowing_stream(int copies = 2000);
// The first CPU of `allowed` alone: a process set to it runs as taskset -c N
// would leave it.
cpu_set_t first_cpu_of(const cpu_set_t& allowed);

}  // namespace cvtest
