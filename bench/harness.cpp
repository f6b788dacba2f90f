/*
 * Times tasks, runs commands as child processes, and prints and counts the results. command_task()
 * wraps run_once() in a task, median_seconds() runs tasks in turn, and the print functions turn
 * its medians into rates and ratios. The functions that judge a bar share two plain counters,
 * which are read for the closing line, so they must be called from one thread at a time.
 */
#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// Handed to each child, so changes made with setenv(), such as the PATH set in bench_programs(),
// reach the commands.
extern char** environ;

namespace bench {

void fail(const std::string& why) {
    std::fprintf(stderr, "cvbench: %s\n", why.c_str());
    std::exit(1);
}

double mb_per_s(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e6;
}

Machine this_machine() {
    Machine m;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // The line is repeated for each processor; the first one is enough.
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                m.cpu = line.substr(line.find_first_not_of(" \t", colon + 1));
            break;
        }
    }
    if (m.cpu.empty()) m.cpu = "unknown";
    // sysconf() returns -1 on failure, which becomes one core here.
    m.cores = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    m.compiler = CV_BENCH_COMPILER;
    return m;
}

namespace {

double seconds_of(const std::function<void()>& run) {
    // A steady clock is not moved when the system time is set, so it cannot distort a run.
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    return dt.count();
}

// Each judged bar adds to printed, and a failed one to missed as well, so missed cannot exceed
// printed.
int printed = 0, missed = 0;

// A figure is judged as it is printed, to two places: "1.00, bar 1.00" is
// met, as whoever reads the line takes it.
long as_printed(double v) {
    // 1.004 becomes 100 and meets a bar of 1.00; 1.006 becomes 101 and misses it.
    return std::lround(v * 100);
}

}  // namespace

int run_once(const Command& c) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder is entered first, so that relative redirections are the
    // command's own.
    if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, c.cwd.c_str());
    if (!c.stdin_path.empty())
        posix_spawn_file_actions_addopen(&actions, 0, c.stdin_path.c_str(), O_RDONLY, 0);
    if (!c.stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, c.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!c.stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, c.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers lead into c.argv, which outlives the call; the list must end in a null pointer.
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // Looks argv[0] up on PATH when it holds no slash. The error comes back as the return value,
    // and pid is set only on success.
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Task command_task(std::string name, Command command, std::function<void()> prepare) {
    // Captured by copy, because the task outlives this call's parameters; run also has its own
    // name before the original is moved away below.
    auto run = [command, name] {
        const int status = run_once(command);
        if (status != 0) fail("command failed (status " + std::to_string(status) + "): " + name);
    };
    return {std::move(name), run, std::move(prepare)};
}

// The medians keep the order of tasks, and callers pick them by that index. rounds must be at
// least 1, since an empty list of times has no middle.
std::vector<double> median_seconds(const std::vector<Task>& tasks, int rounds) {
    std::vector<std::vector<double>> times(tasks.size());
    for (const Task& t : tasks) {  // warm-up: caches, page faults, lazy set-up
        if (t.prepare) t.prepare();
        t.run();
    }
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            // Called outside seconds_of(), so its time is not counted.
            if (tasks[i].prepare) tasks[i].prepare();
            times[i].push_back(seconds_of(tasks[i].run));
        }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        const std::size_t n = t.size();
        // 21 rounds give t[10]; an even count such as 4 gives the mean of t[1] and t[2].
        medians.push_back(n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2);
    }
    return medians;
}

void print_comparison(const std::string& what, const std::string& ours, double ours_s,
                      const std::string& peer, double peer_s, std::size_t bytes) {
    std::printf("%-16s %-16s %8.1f MB/s   %-18s %8.1f MB/s   time ratio %5.2f\n", what.c_str(),
                ours.c_str(), mb_per_s(bytes, ours_s), peer.c_str(), mb_per_s(bytes, peer_s),
                ours_s / peer_s);
}

void print_run_comparison(const std::string& what, const std::string& ours, double ours_s,
                          const std::string& peer, double peer_s, double bar) {
    const double ratio = ours_s / peer_s;
    std::printf("%-22s %-24s %8.1f ms   %-26s %8.1f ms   time ratio %5.2f", what.c_str(),
                ours.c_str(), ours_s * 1e3, peer.c_str(), peer_s * 1e3, ratio);
    // Zero means no bar here, so such a line is printed without a verdict and leaves the counters
    // alone.
    if (bar > 0) {
        printed++;
        const bool met = as_printed(ratio) <= as_printed(bar);
        if (!met) missed++;
        std::printf("   bar %4.2f %s", bar, met ? "ok" : "MISSED");
    }
    std::printf("\n");
}

// Unlike print_run_comparison(), this judges a bar of 0 too: a count of 0 meets it and a count of
// 1 misses.
void print_bar(const std::string& what, double value, double bar, const std::string& unit) {
    printed++;
    const bool met = as_printed(value) <= as_printed(bar);
    if (!met) missed++;
    std::printf("%-72s %10.2f %-8s bar %8.2f %s\n", what.c_str(), value, unit.c_str(), bar,
                met ? "ok" : "MISSED");
}

int bars_printed() {
    return printed;
}

int bars_missed() {
    return missed;
}

}  // namespace bench
