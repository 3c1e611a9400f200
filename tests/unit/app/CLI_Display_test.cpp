// Console display: what reaches a terminal and what reaches a file, and the message formatting rules.
#include "app/CLI_Display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "support/app_recording_display.h"

namespace {

// Runs body with fd (stdout or stderr) pointing at target, restoring it afterwards.
void WithStreamRedirected(FILE* stream, int target, const std::function<void()>& body) {
    // Flushing before the switch keeps text already buffered for the stream from ending up in
    // target; the second flush, while fd still points at target, makes sure nothing written by
    // body shows up on the restored stream.
    int fd = fileno(stream);
    fflush(stream);
    // The duplicate keeps the original destination open so dup2 can put it back after body; it is
    // closed once restored.
    int saved = dup(fd);
    // ASSERT_GE returns from this void function on failure, before any redirect takes place, so
    // body is not run.
    ASSERT_GE(saved, 0);
    // From here on every write to fd, through stdio or write(), goes to target, including writes
    // made by code that captured the stream earlier.
    dup2(target, fd);
    body();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
}

// A pseudo-terminal in raw mode, so bytes arrive exactly as written.
class PseudoTerminal {
  public:
    // On any failure master or slave stays -1, so ok() reports false and the fixture skips instead
    // of testing against a missing terminal.
    PseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        // O_NOCTTY keeps the test process from acquiring the pseudo-terminal as its controlling
        // terminal.
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios mode;
        if (slave >= 0 && tcgetattr(slave, &mode) == 0) {
            // Raw mode turns off output processing, so a "\n" written to the slave is not turned
            // into "\r\n" and the expected strings can be compared byte for byte.
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
        }
    }
    ~PseudoTerminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
    // Everything written so far; waits at most 200 ms for the first byte.
    std::string Drain() {
        // Returns an empty string when nothing arrives within 200 ms; after the first read each
        // further wait is only 20 ms, so the drain ends once output has paused that long.
        std::string text;
        pollfd fd = {master, POLLIN, 0};
        int timeoutMs = 200;
        while (poll(&fd, 1, timeoutMs) > 0) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            // A read error or end of file ends the drain with whatever text was collected so far.
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
            timeoutMs = 20;
        }
        return text;
    }
    int master = -1;
    int slave = -1;
};

// One bar body: filled '=' signs, the '>' head, then the blanks, e.g. Bar(34, 34) is 69
// characters.
std::string Bar(int filled, int blanks) { return std::string(filled, '=') + ">" + std::string(blanks, ' '); }

// Each test gets a fresh pseudo-terminal and CLI_Display; with stdout on a terminal the display
// draws bars and spinners, unlike the DisplayToFile tests where stdout is a file.
class DisplayOnTerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body, so hosts without pseudo-terminals do not fail.
        if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    }
    // Runs draw with stdout on the slave side and returns what the master side received, so each
    // call sees only its own output.
    std::string Draw(const std::function<void(CLI_Display&)>& draw) {
        WithStreamRedirected(stdout, terminal.slave, [&] { draw(display); });
        return terminal.Drain();
    }
    PseudoTerminal terminal;
    CLI_Display display;
};

TEST_F(DisplayOnTerminalTest, ProgressBarLayout) {
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    };
    // Twenty characters plus the " (" and ") " around them take 24 columns, which is why the
    // labelled case expects a bar of 22 + 1 + 22.
    const std::string label20(20, 'L');
    const Case cases[] = {
        {0.5, nullptr, "\r[" + Bar(34, 34) + "] ( 50% ) "},
        {0.0, nullptr, "\r[" + Bar(0, 68) + "] (  0% ) "},
        // At 100% the blank fill is -1 wide, which prints one blank.
        {1.0, nullptr, "\r[" + Bar(69, 1) + "] (100% ) "},
        // A 20-character label leaves a bar 45 wide.
        {0.5, label20.c_str(), "\r (" + label20 + ") [" + Bar(22, 22) + "] ( 50% ) "},
        // Out-of-range fractions are held to the bar.
        {1.7, nullptr, "\r[" + Bar(69, 1) + "] (100% ) "},
        {-0.3, nullptr, "\r[" + Bar(0, 68) + "] (  0% ) "},
    };
    for (const Case& c : cases) {
        // The fraction in the trace identifies which table row failed.
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(Draw([&](CLI_Display& d) { d.update_progress(c.fraction, c.label); }), c.expected);
    }
}

// An 80-character label leaves no room, yet the bar is still drawn as its head alone with no fill
// and no blanks.
TEST_F(DisplayOnTerminalTest, LabelTooLongForTheLineStillDrawsABar) {
    const std::string label(80, 'x');
    EXPECT_EQ(Draw([&](CLI_Display& d) { d.update_progress(0.5, label.c_str()); }),
              "\r (" + label + ") [>] ( 50% ) ");
}

TEST_F(DisplayOnTerminalTest, SpinnerTurnsThroughEightFramesAndClears) {
    std::string expected;
    // Nine calls: the dots grow to five and shrink back, so the ninth frame repeats the first and
    // the cycle is eight frames long.
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    // Every frame starts and ends with "\r", leaving the cursor at the line start for the next
    // frame.
    for (const char* frame : frames) expected += std::string("\r (Downloading) ") + frame + "      \r";
    EXPECT_EQ(Draw([](CLI_Display& d) {
                  for (int i = 0; i < 9; ++i) d.update_spinner(true, "Downloading");
              }),
              expected);
    // Stopping the spinner, and ending a progress display, both blank the line with 88 spaces
    // between two carriage returns.
    const std::string clear = "\r" + std::string(88, ' ') + "\r";
    EXPECT_EQ(Draw([](CLI_Display& d) { d.update_spinner(false, nullptr); }), clear);
    EXPECT_EQ(Draw([](CLI_Display& d) {
                  d.display_progress(true);
                  d.display_progress(false);
              }),
              clear);
}

// With stdout and stderr on regular files, no progress, bar or spinner output appears: only the
// two messages do.
TEST(DisplayToFile, OnlyMessagesReachAFile) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    // The display is created and used while both streams point at temporary files.
    WithStreamRedirected(stdout, fileno(out), [&] {
        WithStreamRedirected(stderr, fileno(err), [&] {
            CLI_Display display;
            display.display_progress(true);
            display.update_progress(0.5, nullptr);
            display.update_spinner(true, "Downloading");
            display.update_spinner(false, "Downloading");
            display.display_progress(false);
            // An info message gets a newline appended, so "build %u" becomes "build 42\n".
            display.message(UpdaterDisplayInterface::info, "build %u", 42u);
            // The format already ends in "\n" and another is appended, which gives the "\n\n"
            // expected on stderr.
            display.message(UpdaterDisplayInterface::error, "failed: %s\n", "x");
        });
    });
    // Rewinds because the writes left the position at the end; the file is closed here, so each
    // one is read only once.
    auto read_all = [](FILE* f) {
        std::string text;
        rewind(f);
        for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
        fclose(f);
        return text;
    };
    EXPECT_EQ(read_all(out), "build 42\n");
    EXPECT_EQ(read_all(err), "failed: x\n\n");
}

TEST(DisplayMessage, LongTextsAreCutAndMutingSilencesOnlyMessages) {
    RecordingDisplay display;
    const std::string longText(3000, 'a');
    display.message(UpdaterDisplayInterface::info, "%s", longText.c_str());
    ASSERT_EQ(display.infos.size(), 1u);
    // A 3000-character message is recorded as its first 2047 characters.
    EXPECT_EQ(display.infos[0], std::string(2047, 'a'));

    // While muted, info and error messages are dropped, but the spinner call and the direct
    // error_message still reach the recording.
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::info, "quiet");
    display.message(UpdaterDisplayInterface::error, "quiet");
    display.update_spinner(true, "Downloading");
    display.error_message("direct");
    display.mute_messages(false);
    display.message(UpdaterDisplayInterface::error, "loud %d", 1);

    // The info count is still 1 from before muting, and the errors hold only the direct one and
    // the unmuted "loud 1".
    EXPECT_EQ(display.infos.size(), 1u);
    EXPECT_EQ(display.errors, (std::vector<std::string>{"direct", "loud 1"}));
    EXPECT_EQ(display.spinnerCalls.size(), 1u);
}

// Transfer progress: the plain line's exact text, the rounding of its percentage and the bar that
// fits any width.
TEST(TransferProgressText, PlainLinesAndPercentages) {
    // 419430 of 1048576 is 39.99996%, shown as 40; a rate of 25100 appears as 25.1 KB/s and 1500
    // as 1.5 KB/s.
    EXPECT_EQ(CLI_Display::PlainProgressLine("Transferring firmware", 419430, 1048576, 25100),
              "Transferring firmware: 40% (419430 of 1048576 bytes, 25.1 KB/s)");
    // A total of 0 drops the percentage and shows only the byte count and rate.
    EXPECT_EQ(CLI_Display::PlainProgressLine("Downloading", 12345, 0, 1500),
              "Downloading: 12345 bytes, 1.5 KB/s");
    // A null label becomes "Progress" and a negative rate is shown as 0.0 KB/s.
    EXPECT_EQ(CLI_Display::PlainProgressLine(nullptr, 0, 10, -1), "Progress: 0% (0 of 10 bytes, 0.0 KB/s)");
    struct Case {
        uint64_t done, total;
        int percent;
    };
    // 994 and 999 of 1000 both give 99, so 100 is reached only when done equals total; a zero
    // total gives 0, done past total gives 100, and UINT64_MAX / 2 of UINT64_MAX must give 50 even
    // though done * 100 would not fit in 64 bits.
    const Case cases[] = {
        {419430, 1048576, 40}, {0, 100, 0}, {994, 1000, 99}, {999, 1000, 99},
        {1000, 1000, 100},     {5, 0, 0},   {7, 5, 100},     {UINT64_MAX / 2, UINT64_MAX, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        EXPECT_EQ(CLI_Display::Percent(c.done, c.total), c.percent);
    }
}

TEST(TransferProgressText, BarLineFitsEveryWidth) {
    // Column 0 stands for an unknown width, for which DEFAULT_COLUMNS is used.
    for (int columns : {0, 12, 20, 40, 60, 80, 200}) {
        SCOPED_TRACE(columns);
        for (uint64_t total : {uint64_t{0}, uint64_t{1048576}}) {
            const std::string line =
                CLI_Display::TransferBarLine("Transferring firmware", 419430, total, 25100, 25.3, columns);
            // The line must fit in one column less than the width, and hold no carriage return,
            // newline or escape, so redrawing it never wraps.
            const int room = (columns > 0 ? columns : CLI_Display::DEFAULT_COLUMNS) - 1;
            EXPECT_LE(static_cast<int>(line.size()), room) << line;
            EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos);
        }
    }
    // Wide enough: bar, bytes done, rate and time left all show.
    const std::string line = CLI_Display::TransferBarLine(nullptr, 419430, 1048576, 25100, 25.3, 60);
    // At 60 columns the line starts with the bar's opening bracket and still has room for the
    // whole detail text after it.
    EXPECT_EQ(line.front(), '[');
    EXPECT_NE(line.find(" 40% 419430/1048576 bytes 25.1 KB/s 0:25 left"), std::string::npos) << line;
    // Without a rate yet, the time left is not guessed.
    EXPECT_NE(CLI_Display::TransferBarLine(nullptr, 0, 10, 0, -1, 80).find("--:-- left"), std::string::npos);
}

TEST_F(DisplayOnTerminalTest, SixtyColumnTerminalGetsOneLineRedrawnInPlace) {
    // Setting the slave's window size to 60 columns is how the display is given a narrow terminal
    // here.
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    ASSERT_EQ(ioctl(terminal.slave, TIOCSWINSZ, &size), 0);
    const std::string drawn = Draw([](CLI_Display& d) {
        d.display_progress(true);
        // Seventeen updates, 0 to 1048576 in steps of 65536, so the last one is the finished
        // transfer.
        for (uint64_t done = 0; done <= 1048576; done += 65536)
            d.update_transfer("Transferring firmware", done, 1048576);
        d.update_progress(0.5, nullptr);
        d.update_progress(0.5, "Label");
        d.update_transfer("Downloading", 4096, 0);
        d.update_spinner(false, "Downloading");
        d.display_progress(false);
    });
    // Everything stays on one line redrawn in place: there is no newline at all, only carriage
    // returns.
    EXPECT_EQ(drawn.find('\n'), std::string::npos);
    size_t start = 0;
    // Every piece between carriage returns must be at most 59 characters, one less than the width.
    while (start < drawn.size()) {
        size_t end = drawn.find('\r', start);
        if (end == std::string::npos) end = drawn.size();
        EXPECT_LE(end - start, 59u) << drawn.substr(start, end - start);
        start = end + 1;
    }
    // The finished transfer must have been drawn at least once.
    EXPECT_NE(drawn.find("1048576/1048576 bytes"), std::string::npos);
}

// On a file, transfers print plain lines; the whole sequence here must produce exactly one newline
// and no carriage returns or escapes.
TEST(DisplayToFile, TransfersPrintPlainLinesAndTheirEnd) {
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    WithStreamRedirected(stdout, fileno(out), [&] {
        CLI_Display display;
        display.display_progress(true);
        // Quicker than the line interval: only the line for the finished transfer is printed.
        for (uint64_t done = 0; done <= 1000; done += 100)
            display.update_transfer("Transferring firmware", done, 1000);
        display.display_progress(false);
        // A transfer that stops short gets no closing line.
        display.display_progress(true);
        display.update_transfer("Transferring firmware", 10, 1000);
        display.display_progress(false);
        // An update and a spinner stop for a download of unknown size print nothing to a file.
        display.update_transfer("Downloading", 10, 0);
        display.update_spinner(false, "Downloading");
    });
    std::string text;
    rewind(out);
    for (int c; (c = fgetc(out)) != EOF;) text += static_cast<char>(c);
    fclose(out);
    EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << text;
    // rfind with start position 0 only matches at the very beginning, so this checks that the text
    // starts with the finished transfer's line.
    EXPECT_EQ(text.rfind("Transferring firmware: 100% (1000 of 1000 bytes, ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
