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

// One thing to time.  run() must do the whole job each time it is called.
struct Task {
    std::string name;
    std::function<void()> run;
};

// A command line with its standard input and output redirected to files
// ("" leaves them as they are); run() fails the benchmark unless the command
// exits with status 0.
struct Command {
    std::vector<std::string> argv;
    std::string stdin_path, stdout_path;
};
Task command_task(std::string name, Command command);

// Runs every task once per round, in turn, for `rounds` rounds after one
// untimed warm-up round, and returns each task's median time in seconds.
std::vector<double> median_seconds(const std::vector<Task>& tasks, int rounds);

// Prints one comparison: what ours did, against whom, and the time ratio
// ours / peer (below 1: ours is faster).  bytes counts the uncompressed bytes
// of one run, for the rates.
void print_comparison(const std::string& what, const std::string& ours, double ours_s,
                      const std::string& peer, double peer_s, std::size_t bytes);

[[noreturn]] void fail(const std::string& why);

double mb_per_s(std::size_t bytes, double seconds);

}  // namespace bench
