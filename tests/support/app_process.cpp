/*
 * Runs a child with both output streams forced into pipes and drains them until each reaches end
 * of file or the deadline passes, then reaps the child. The path-and-arguments overload only wraps
 * its inputs into a childproc::Launch and calls the other. On time-out the child is killed with
 * SIGKILL, timedOut is set and status stays -1. If the launch itself throws, an empty result with
 * status -1 is returned.
 */
#include "app_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/support/child_process.h"

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         int timeoutSeconds) {
    return RunProcess(childproc::Launch{.program = program, .arguments = args}, timeoutSeconds);
}

ProcessResult RunProcess(childproc::Launch how, int timeoutSeconds) {
    ProcessResult result;
    childproc::Child child;
    // Both streams are always piped. errPath is cleared because launch sends standard error to a
    // non-empty errPath instead of a pipe, which would leave child.err unset.
    how.out = childproc::Stream::Pipe;
    how.err = childproc::Stream::Pipe;
    how.errPath.clear();
    try {
        child = childproc::launch(how);
    } catch (const std::runtime_error&) {
        return result;
    }

    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (open > 0) {
        // The remaining time is recomputed on every pass, so the whole loop, not each poll, is
        // bounded by timeoutSeconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            result.timedOut = true;
            kill(child.pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left));
        // EINTR just retries with the time left. Any other poll failure stops reading, and the
        // streams are closed below.
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so that read returns 0 or fails and the stream
            // gets closed. Closed streams have fd -1, which poll ignores.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);

    // Both streams are closed: the child has exited or is about to.
    const int status = childproc::reap(child.pid, std::chrono::seconds(5));
    // After a time-out the SIGKILL makes reap return -1 anyway; status is left at -1 either way.
    if (!result.timedOut) result.status = status;
    return result;
}
