/*
 * Starts child processes and waits for them. launch builds argv, the environment and every
 * descriptor before fork, so the child only makes async-signal-safe calls before execve. Each
 * child-side failure ends the child with its own exit code. The parent keeps only the pipe read
 * ends, moved into Child; Descriptors closes everything else when launch returns or throws.
 * readLine waits for a ready line from a child, reap collects its exit status with a deadline, and
 * terminate asks it to stop first.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace childproc {

using Clock = std::chrono::steady_clock;

namespace {

// Descriptors made for the child and closed in the parent once it runs.
struct Descriptors {
    // Every descriptor here is opened close-on-exec, so only the dup2 copies in the child survive
    // execve. Read ends swapped into the returned Child are no longer closed by the destructor.
    int in = -1, out[2] = {-1, -1}, err[2] = {-1, -1}, errFile = -1;
    ~Descriptors() {
        for (int fd : {in, out[0], out[1], err[0], err[1], errFile})
            if (fd >= 0) close(fd);
    }
};

// Null opens /dev/null into nullFd, Pipe makes a close-on-exec pipe, and Inherit does nothing. For
// standard input no pipe array is passed, so Pipe does nothing.
void prepare(Stream stream, int flags, int& nullFd, int pipeFds[2], const char* name) {
    if (stream == Stream::Null) {
        nullFd = open("/dev/null", flags | O_CLOEXEC);
        if (nullFd < 0) throw std::runtime_error(std::string("cannot open /dev/null for ") + name);
    } else if (stream == Stream::Pipe && pipeFds) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("no pipe for ") + name);
    }
}

// The program itself when it names a path, else the first match in PATH.
std::string resolve(const std::string& program) {
    // Empty PATH entries are skipped by end > start. The loop runs while start <= size, so the
    // last entry is tried too. With no match the name is returned unchanged, execve then fails,
    // and the child exits with kNoExec.
    if (program.find('/') != std::string::npos) return program;
    const char* path = getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

// In the child, before exec: a root process gets no capabilities from the
// exec (SECBIT_NOROOT), and none passes on as ambient. Async-signal-safe.
bool dropCapabilities() {
    // Ambient capabilities are cleared for every user, not only root.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (geteuid() != 0 && getuid() != 0) return true;  // exec grants an ordinary user nothing
    // The lock bit keeps the program from turning SECBIT_NOROOT back off after exec.
    return prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) == 0;
}

}  // namespace

Child launch(const Launch& how) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    const std::string program = resolve(how.program);
    // argv[0] is the program as given, while execve uses the resolved path.
    std::vector<std::string> words{how.program};
    words.insert(words.end(), how.arguments.begin(), how.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // An entry replaces one of the same name (the first of duplicates would win).
    for (const std::string& entry : how.environment) {
        // The name keeps its '=', so "PATH=/x" removes "PATH=..." but not "PATHEXT=...".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (how.in == Stream::Pipe)
        throw std::runtime_error("standard input is inherited or empty, never a pipe");
    Descriptors fds;
    int nullOut = -1, nullErr = -1;
    prepare(how.in, O_RDONLY, fds.in, nullptr, "standard input");
    prepare(how.out, O_WRONLY, nullOut, fds.out, "standard output");
    // With errPath set, standard error is treated as Inherit here, so no pipe or /dev/null is
    // made; the file is opened and truncated below instead.
    prepare(how.errPath.empty() ? how.err : Stream::Inherit, O_WRONLY, nullErr, fds.err, "standard error");
    // A /dev/null descriptor goes into the same write slot as a pipe's, so the child's dup2 code
    // treats both alike.
    if (nullOut >= 0) fds.out[1] = nullOut;
    if (nullErr >= 0) fds.err[1] = nullErr;
    if (!how.errPath.empty()) {
        fds.errFile = open(how.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fds.errFile < 0) throw std::runtime_error("cannot open " + how.errPath);
    }
    const int childOut = fds.out[1];
    const int childErr = fds.errFile >= 0 ? fds.errFile : fds.err[1];
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + how.program);
    if (pid == 0) {
        if (how.dieWithParent) {
            // If the parent died before prctl took effect, the death signal would never come; a
            // parent pid other than the one recorded before fork shows this, and the child exits.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(kParentGone);
        }
        if (how.netnsFd >= 0 && setns(how.netnsFd, CLONE_NEWNET) != 0) _exit(kNoNamespace);
        if (how.withoutCapabilities && !dropCapabilities()) _exit(kKeepsCapabilities);
        // dup2 copies are not close-on-exec, so they survive execve while the originals close.
        if (how.in != Stream::Inherit) dup2(fds.in, STDIN_FILENO);
        if (childOut >= 0) dup2(childOut, STDOUT_FILENO);
        if (childErr >= 0) dup2(childErr, STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // execve only returns on failure.
        _exit(kNoExec);
    }
    Child child;
    child.pid = pid;
    if (how.out == Stream::Pipe) std::swap(child.out, fds.out[0]);
    if (how.err == Stream::Pipe && how.errPath.empty()) std::swap(child.err, fds.err[0]);
    return child;
}

// Reads one byte at a time, so nothing after the newline is taken from the descriptor. A poll
// time-out or interruption loops back to the deadline check. End of file or a read error throws.
// The newline itself is not returned.
std::string readLine(int fd, Clock::time_point deadline, const std::string& who) {
    std::string line;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw std::runtime_error(who + ": no ready line in time");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        if (read(fd, &c, 1) <= 0) throw std::runtime_error(who + ": exited before its ready line");
        if (c == '\n') return line;
        line += c;
    }
}

// Polls every 10 ms. Returns the exit code on a normal exit and -1 otherwise: a signal, a waitpid
// error, or the deadline. At the deadline the child gets SIGKILL and a blocking wait, so it is not
// left as a zombie.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int wstatus = 0;
    while (true) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM first; if the child has not exited within grace, reap kills it with SIGKILL and returns
// -1.
int terminate(pid_t pid, std::chrono::milliseconds grace) {
    kill(pid, SIGTERM);
    return reap(pid, grace);
}

}  // namespace childproc
