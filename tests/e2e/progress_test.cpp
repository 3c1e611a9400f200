// Progress of a firmware write as the user sees it: a bar that stays on one line of a 60-column
// terminal, and plain lines without escape codes or carriage returns when the output is a pipe.
// ctest-labels: slow
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "tests/e2e/cli_scenario.h"

namespace {

using cli_scenario::kDevice;

// Runs the tool with its standard output on a pseudo-terminal of the given width (raw mode, so
// the bytes arrive as written); returns what the terminal received and the exit status.
struct TerminalRun {
    std::string screen;
    std::string err;
    int status = -1;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args, unsigned short columns) {
    TerminalRun result;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ioctl(slave, TIOCSWINSZ, &size);

    // The child inherits the terminal as its standard output.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    childproc::Child child = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                                                .arguments = args,
                                                .out = childproc::Stream::Inherit,
                                                .err = childproc::Stream::Pipe});
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pollfd fds[2] = {{master, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // A terminal whose last writer has gone reads EIO.
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? result.screen : result.err).append(buffer, static_cast<size_t>(n));
        }
    }
    close(master);
    close(child.err);
    result.status = childproc::reap(child.pid, std::chrono::seconds(5));
    return result;
}

class Progress : public ::testing::Test {
  protected:
    void SetUp() override { scenario.startDevice(); }
    std::vector<std::string> updateArgs() {
        return {"-u",     scenario.url(),  "-i", scenario.dir / "home",    "-U", "-d", kDevice,
                "--host", scenario.host(), "-f", scenario.imageFile(20000)};
    }
    cli_scenario::Scenario scenario{false};
};

TEST_F(Progress, BarFitsASixtyColumnTerminal) {
    TerminalRun run = RunOnTerminal(updateArgs(), 60);
    ASSERT_EQ(run.status, 0) << run.err << run.screen;
    // Every redraw of the bar is one piece between carriage returns, within the width.
    size_t bars = 0;
    size_t start = 0;
    while (start < run.screen.size()) {
        size_t end = run.screen.find_first_of("\r\n", start);
        if (end == std::string::npos) end = run.screen.size();
        const std::string piece = run.screen.substr(start, end - start);
        if (piece.find(" bytes ") != std::string::npos) {
            ++bars;
            EXPECT_LE(piece.size(), 59u) << piece;
            EXPECT_NE(piece.find("KB/s"), std::string::npos) << piece;
            EXPECT_NE(piece.find("left"), std::string::npos) << piece;
        }
        start = end + 1;
    }
    EXPECT_GT(bars, 0u) << run.screen;
    EXPECT_NE(run.screen.find("20000/20000 bytes"), std::string::npos) << run.screen;
    // The bar never adds lines: what is left are the messages.
    EXPECT_LT(std::count(run.screen.begin(), run.screen.end(), '\n'), 30) << run.screen;
}

TEST_F(Progress, PlainLinesOffATerminal) {
    std::vector<std::string> args = updateArgs();
    ProcessResult run = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex line(R"(Transferring firmware: (\d+)% \((\d+) of (\d+) bytes, \d+\.\d KB/s\)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, line)) << run.out;
    auto last = std::sregex_iterator(run.out.begin(), run.out.end(), line);
    std::smatch final;
    for (; last != std::sregex_iterator(); ++last) final = *last;
    EXPECT_EQ(final[1], "100");
    EXPECT_EQ(final[2], "20000");
    EXPECT_EQ(final[3], "20000");
    for (const std::string* stream : {&run.out, &run.err}) {
        EXPECT_EQ(stream->find('\r'), std::string::npos) << *stream;
        EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
    }
}

// Ctrl-C once the firmware blocks are being written: the transfer stops between two blocks, the
// tool says the device waits in its loader and that -U again finishes, and exits with 130; the same
// command line then completes the update.
TEST_F(Progress, CtrlCDuringTheWriteLeavesTheDeviceInItsLoader) {
    std::vector<std::string> args = {
        "-u",     scenario.url(),  "-i", scenario.dir / "home",      "-U", "-d", kDevice,
        "--host", scenario.host(), "-f", scenario.imageFile(1048576)};
    childproc::Child child = childproc::launch({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                                                .arguments = args,
                                                .out = childproc::Stream::Pipe,
                                                .err = childproc::Stream::Pipe});
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    try {
        for (;;) {
            out += childproc::readLine(child.out, deadline, "updater") + "\n";
            if (out.find("Transferring firmware block 1 of 1") != std::string::npos) break;
        }
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what() << "\n" << out;
    }
    kill(child.pid, SIGINT);
    std::string err;
    for (int fd : {child.out, child.err}) {
        try {
            for (;;) (fd == child.out ? out : err) += childproc::readLine(fd, deadline, "updater") + "\n";
        } catch (const std::runtime_error&) {
            // end of the stream
        }
        close(fd);
    }
    EXPECT_EQ(childproc::reap(child.pid, std::chrono::seconds(30)), 130) << out << err;
    EXPECT_NE(err.find("Interrupted: the firmware transfer to 40F5849A was stopped\n"
                       "the device is left in its loader; run -U again for 40F5849A to finish the update\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(scenario.device->counters()["reboot"], 0u) << "the device was not restarted";

    ProcessResult again = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, 120);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

}  // namespace
