// What every stand-in process helper needs: its ready line within a bound, and
// a stop that never hangs on a child that ignores SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace childproc {

// One line (without its newline) from `fd`, waiting at most until `deadline`.
// Throws std::runtime_error naming `who` on time-out or end of file.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline, const std::string& who);

// SIGTERM, then SIGKILL once `grace` has passed; reaps the child. Returns its
// exit status, or -1 when it died of a signal or had to be killed.
int terminate(pid_t pid, std::chrono::milliseconds grace);

}  // namespace childproc
