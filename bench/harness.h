// A small timing harness for the benchmark: a task is a function or a command
// run to completion; tasks that are compared are run in turn, round after
// round, so that a change in the machine's load falls on all of them alike,
// and each gets the median of its rounds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// What the numbers were measured on.
struct Machine {
    std::string cpu;       // model name
    unsigned cores = 0;    // online processors
    std::string compiler;  // compiler, version and optimisation flags of this build
};
Machine this_machine();

// One thing to time.  run() must do the whole job each time it is called;
// prepare(), when given, runs before each run and is not timed (clearing the
// folder a run unpacks into, say).
struct Task {
    std::string name;
    std::function<void()> run;
    std::function<void()> prepare = {};
};

// A command line with its standard input, output and error redirected to
// files ("" leaves them as they are), run in the folder `cwd` ("" for ours);
// run() fails the benchmark unless the command exits with status 0.
struct Command {
    std::vector<std::string> argv;
    std::string stdin_path, stdout_path;
    std::string cwd;
    std::string stderr_path = {};  // "" leaves it as it is
};
Task command_task(std::string name, Command command, std::function<void()> prepare = {});

// Runs the command once and waits for it: its exit status, -1 when it could
// not be started or did not exit.
int run_once(const Command& command);

// Runs every task once per round, in turn, for `rounds` rounds after one
// untimed warm-up round, and returns each task's median time in seconds.
std::vector<double> median_seconds(const std::vector<Task>& tasks, int rounds);

// Prints one comparison: what ours did, against whom, and the time ratio
// ours / peer (below 1: ours is faster).  bytes counts the uncompressed bytes
// of one run, for the rates.
void print_comparison(const std::string& what, const std::string& ours, double ours_s,
                      const std::string& peer, double peer_s, std::size_t bytes);
// The same for whole runs of programs, with the bar the ratio must meet
// (0: none), counted for the closing line.
void print_run_comparison(const std::string& what, const std::string& ours, double ours_s,
                          const std::string& peer, double peer_s, double bar);

// A ratio with the bar it must meet (ratio <= bar): printed with "ok" or
// "MISSED" and counted for the closing line.
void print_bar(const std::string& what, double value, double bar, const std::string& unit);
// How many bars were printed and how many of them were missed.
int bars_printed();
int bars_missed();

[[noreturn]] void fail(const std::string& why);

double mb_per_s(std::size_t bytes, double seconds);

}  // namespace bench
