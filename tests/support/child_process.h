// The one way tests start other programs: the stand-ins, the built tool, and
// helpers such as `ip` or `openssl`. Also what every stand-in helper needs
// after that: its ready line within a bound, and a stop that never hangs on a
// child that ignores SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace childproc {

// How one of the child's standard streams is set up.
enum class Stream { Inherit, Null, Pipe };

struct Launch {
    std::string program{};                   // path of the executable; a bare name is looked up in PATH
    std::vector<std::string> arguments{};    // without the program itself
    std::vector<std::string> environment{};  // "NAME=value" entries over this process's own
    Stream in = Stream::Null;                // Null or Inherit
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    std::string errPath{};  // when set, standard error is written to this file instead
    int netnsFd = -1;       // network namespace the child enters before it runs; -1: none
    // SIGTERM to the child when the thread that launched it ends (the kernel's
    // parent-death signal follows the creating thread).
    bool dieWithParent = false;
    // Runs the program as an ordinary user would: no capabilities, so file
    // permission bits bind it even when the test runs as root. The user id
    // stays, so files the test made remain the child's own.
    bool withoutCapabilities = false;
};

// Exit statuses of a child that never got to run the program.
constexpr int kParentGone = 125;
constexpr int kNoNamespace = 126;
constexpr int kNoExec = 127;
constexpr int kKeepsCapabilities = 124;  // withoutCapabilities could not be had

struct Child {
    pid_t pid = -1;
    int out = -1;  // read ends of the pipes asked for (close-on-exec); the caller closes them
    int err = -1;
};

// Starts the child. Throws std::runtime_error when it cannot be started.
Child launch(const Launch& how);

// One line (without its newline) from `fd`, waiting at most until `deadline`.
// Throws std::runtime_error naming `who` on time-out or end of file.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline, const std::string& who);

// Waits up to `limit` for the child to end on its own, then kills it; reaps it.
// Returns its exit status, or -1 when it died of a signal or had to be killed.
int reap(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, then SIGKILL once `grace` has passed; reaps the child. Returns its
// exit status, or -1 when it died of a signal or had to be killed.
int terminate(pid_t pid, std::chrono::milliseconds grace);

}  // namespace childproc
