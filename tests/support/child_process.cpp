#include "tests/support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace childproc {

using Clock = std::chrono::steady_clock;

std::string readLine(int fd, Clock::time_point deadline, const std::string& who) {
    std::string line;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw std::runtime_error(who + ": no ready line in time");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        if (read(fd, &c, 1) <= 0) throw std::runtime_error(who + ": exited before its ready line");
        if (c == '\n') return line;
        line += c;
    }
}

int terminate(pid_t pid, std::chrono::milliseconds grace) {
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    int wstatus = 0;
    while (true) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace childproc
