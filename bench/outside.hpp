// Processes a benchmark measures from outside, as an operator would: the real
// `kyv` binary (fixtures/kyv_process.hpp) and the peers it is compared with,
// each a program of its own. A child runs on the cores its benchmark may run
// on (it inherits the affinity: run the benchmark under `taskset -c 6,7` and
// Kyv and its peer share those two cores); its CPU time and resident size are
// read from the kernel, so the client's own work in the benchmark's process
// never counts.
//
//   Helper peer({kBeastHttpPeer, body_file});   // prints its port first
//   const auto port = std::stoi(peer.line());
//   const double before = process_cpu_seconds(peer.pid());
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kyv::bench {

// CPU seconds (user and system, all its threads) process `pid` has used.
inline double process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        throw std::runtime_error("cannot read the CPU time of pid " + std::to_string(pid));
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The calling thread's CPU time in seconds.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A field of /proc/{pid}/status in MiB ("VmRSS", "VmHWM"); 0 when absent.
inline double status_mib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
    return 0;
}

// A helper program with its stdout on a pipe, stdin from /dev/null and
// stderr shared with the benchmark; ended with SIGTERM and reaped at the end.
class Helper {
  public:
    explicit Helper(std::vector<std::string> argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        out_ = ::fdopen(out[0], "r");
    }
    ~Helper() {
        stop();
        std::fclose(out_);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the helper (SIGTERM) and reaps it; idempotent.
    void stop() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The next line the helper prints, without its end; throws when its
    // output ends first.
    std::string line() {
        std::string text;
        for (int c = std::fgetc(out_); c != '\n'; c = std::fgetc(out_)) {
            if (c == EOF) throw std::runtime_error("the helper ended its output");
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

  private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
};

// The command line `argv` with what a measurement from outside runs under
// unless it says otherwise: five repetitions, interleaved at random, so that a
// change of the machine's load falls on Kyv and its peer alike; the ratios
// then compare the medians. For benchmark::Initialize:
//
//   auto args = outside_defaults(argc, argv);
//   int count = static_cast<int>(args.size()) - 1;
//   benchmark::Initialize(&count, args.data());
inline std::vector<char*> outside_defaults(int argc, char** argv) {
    static std::string repetitions = "--benchmark_repetitions=5";
    static std::string interleaved = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], repetitions.data(), interleaved.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return args;
}

}  // namespace kyv::bench
