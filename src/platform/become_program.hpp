// What a forked child does to become another program, shared by the two ways
// Kyv starts one (spawn.hpp: detached; child.hpp: run and read). The child
// ends up with
//   - standard input on /dev/null, standard output and error on the given
//     descriptors (or /dev/null);
//   - no other descriptor of Kyv's (the report pipe closes itself at exec);
//   - default signal handling and an empty signal mask;
//   - the descriptor soft limit Kyv started with (descriptor_limit.hpp);
//   - the given working folder, or Kyv's own.
// The program is the file at its path, or the file a descriptor holds (so
// that what runs is the very file that was looked at, whatever the path
// names by then; a script cannot be run that way).
// A failed step writes its errno to the report pipe and the child exits 127.
//
// After fork in a threaded process only async-signal-safe calls are allowed:
// everything the child reads (program, argv, the limit) is prepared before
// the fork, and become_program calls nothing else.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// What a child reports through its close-on-exec report pipe.
enum class Report : int { Pid = 1, Failure = 2 };

struct ReportMessage {
    Report kind;
    int value;  // a pid, or an errno
};

// Writes one message (async-signal-safe).
void write_report(int fd, Report kind, int value);

// What the report pipe said, read to its end of file (which comes when every
// child holding it has either exec'd or exited).
struct Reports {
    pid_t pid = 0;    // the last Pid reported, 0 when none
    int failure = 0;  // the first errno reported, 0 when none
};
Reports read_reports(int fd);

// The argument vector {program, args..., nullptr}, owning its strings (so it
// neither copies nor moves: the pointers point into them).
class Argv {
  public:
    Argv(const std::string& program, const std::vector<std::string>& args);
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;
    char* const* data() const { return pointers_.data(); }

  private:
    std::vector<std::string> owned_;
    std::vector<char*> pointers_;
};

// Everything the child needs, prepared before the fork.
struct ProgramImage {
    const char* program = nullptr;      // an absolute path
    int program_fd = -1;                // when set, the file it holds runs (program is argv[0])
    char* const* argv = nullptr;        // null-terminated
    int out = -1;                       // standard output; -1: /dev/null
    int err = -1;                       // standard error; -1: /dev/null
    int report = -1;                    // the close-on-exec report pipe's write end
    const char* working_dir = nullptr;  // the folder it starts in; null: Kyv's own
    long open_max = 1024;               // sysconf(_SC_OPEN_MAX), for the fallback close loop
    std::optional<rlim_t> soft_limit;   // inherited_descriptor_limit()
};

// Runs in the forked child: never returns.
[[noreturn]] void become_program(const ProgramImage& image);

// The ProgramImage fields read from this process: open_max and soft_limit.
ProgramImage program_image(const char* program, char* const* argv);

}  // namespace kyv::platform
