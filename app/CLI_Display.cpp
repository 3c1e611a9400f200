/*
 * Draws one updater's messages and progress on the console and picks a form by whether the
 * progress stream is a terminal. A terminal gets the bar, the spinner or the transfer line redrawn
 * in place after a carriage return. Any other stream gets whole plain lines, and those are spaced
 * out by time and percent. A transfer begins when display_progress(true) resets the shared
 * TransferProgress state, goes on through update_transfer calls, and ends with
 * display_progress(false). Off a terminal that last call prints any final line still owed; on a
 * terminal it blanks the line. RateText, Percent and the line builders are static and hold no
 * state.
 */
#include "app/CLI_Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "output/TextFormat.h"

uint8_t CLI_Display::spinner_position = 0;

namespace {
const char* const kSpinnerFrames[CLI_Display::SPINNER_FRAMES] = {".",     "..",   "...", "....",
                                                                 ".....", "....", "...", ".."};
// update_progress prints the first `filled` characters of this with %.*s; filled never exceeds
// width, which never exceeds BAR_WIDTH, so the read stays inside it.
const char kBarSource[] = "=====================================================================";
static_assert(sizeof kBarSource - 1 == CLI_Display::BAR_WIDTH);
// Characters of the plain bar around its W bar characters: "[", "] (", "%3d", "% ) ".
constexpr int kBarFrame = 11;
// A bar narrower than this says nothing; the numbers are kept instead.
constexpr int kMinimumTransferBar = 10;
constexpr double kBytesPerKB = 1000.0;

// The negated test also catches NaN, and 99 hours is the limit. Seconds are rounded to whole:
// 3725.4 gives "1:02:05 left" and 125 gives "2:05 left".
std::string time_left_text(double seconds) {
    if (!(seconds >= 0) || seconds > 99 * 3600) return "--:-- left";
    auto whole = static_cast<unsigned long>(seconds + 0.5);
    if (whole >= 3600) return TextFormat("%lu:%02lu:%02lu left", whole / 3600, whole / 60 % 60, whole % 60);
    return TextFormat("%lu:%02lu left", whole / 60, whole % 60);
}
}  // namespace

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

bool CLI_Display::progressOnTerminal() const { return isatty(fileno(progressStream())) == 1; }

int CLI_Display::terminalColumns() const {
    winsize size{};
    // The ioctl fails when the stream is not a terminal, which gives the 0 that callers treat as
    // unknown.
    if (ioctl(fileno(progressStream()), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void CLI_Display::clearLine() {
    int columns = terminalColumns();
    // Blanks up to the last column would wrap a narrow terminal onto a new line.
    int width = columns > 1 ? std::min(CLEAR_WIDTH, columns - 1) : CLEAR_WIDTH;
    fprintf(progressStream(), "\r%*s\r", width, " ");
}

// show=true only starts a fresh transfer. show=false ends it; the final plain line bypasses the
// time and percent gates.
void CLI_Display::display_progress(bool show) {
    if (show) {
        transfer = TransferProgress{};
        return;
    }
    const bool onTerminal = progressOnTerminal();
    if (!onTerminal && transfer.OwesFinalLine()) {
        const Clock::time_point now = Clock::now();
        plainTransferLine(transfer.done, transfer.total, transfer.RateAt(now), now, true);
    }
    transfer = TransferProgress{};
    if (onTerminal) clearLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!progressOnTerminal()) return;
    // Out-of-range fractions would overrun the bar source or print negative percentages.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    // The 4 counts the " (" and ") " around the label. The label's length is capped at BAR_WIDTH.
    int labelWidth = label != nullptr ? static_cast<int>(strnlen(label, BAR_WIDTH)) + 4 : 0;
    int width = BAR_WIDTH - labelWidth;
    // A terminal narrower than the line gets a shorter bar rather than a wrapped line per redraw.
    int columns = terminalColumns();
    // For example, 60 columns and no label: 69 + 11 > 59, so the bar shrinks to 59 - 11 = 48
    // characters.
    if (columns > 0 && width + kBarFrame + labelWidth > columns - 1)
        width = columns - 1 - kBarFrame - labelWidth;
    // A label too long for the line still leaves a bar of one character.
    if (width < 1) width = 1;
    int filled = static_cast<int>(width * fraction);
    // The percentage truncates, so a fraction of 0.999 shows 99.
    int percent = static_cast<int>(fraction * 100);
    FILE* out = progressStream();
    if (label == nullptr)
        fprintf(out, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarSource, width - filled - 1, "", percent);
    else
        fprintf(out, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarSource, width - filled - 1, "",
                percent);
}

// Off a terminal nothing is drawn, but stopping still resets the transfer state. On a terminal the
// trailing blanks wipe a longer earlier frame, and the final carriage return leaves the cursor at
// the line start, so the next message overwrites the spinner.
void CLI_Display::update_spinner(bool spinning, const char* label) {
    if (!progressOnTerminal()) {
        if (!spinning) transfer = TransferProgress{};
        return;
    }
    if (!spinning) {
        transfer = TransferProgress{};
        clearLine();
        return;
    }
    const char* frame = kSpinnerFrames[spinner_position % SPINNER_FRAMES];
    if (label == nullptr)
        fprintf(progressStream(), "\r %s      \r", frame);
    else
        fprintf(progressStream(), "\r (%s) %s      \r", label, frame);
    spinner_position = static_cast<uint8_t>((spinner_position + 1) % SPINNER_FRAMES);
}

std::string CLI_Display::RateText(double bytesPerSecond) {
    // NaN or a negative rate shows as 0.0. For example, 2500 bytes per second gives "2.5 KB/s".
    if (!(bytesPerSecond >= 0)) bytesPerSecond = 0;
    return TextFormat("%.1f KB/s", bytesPerSecond / kBytesPerKB);
}

int CLI_Display::Percent(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    if (done >= total) return 100;
    // long double keeps done * 100 from overflowing 64 bits. For example, 1 of 3 gives (100 + 1) /
    // 3, which is 33. 995 of 1000 gives 100, and that is held at 99.
    auto percent = static_cast<int>((static_cast<long double>(done) * 100 + total / 2) / total);
    return std::min(percent, 99);
}

std::string CLI_Display::PlainProgressLine(const char* label, uint64_t done, uint64_t total,
                                           double bytesPerSecond) {
    const char* what = label != nullptr ? label : "Progress";
    // With an unknown total there is no percentage, only the byte count and the rate.
    if (total == 0)
        return TextFormat("%s: %llu bytes, %s", what, static_cast<unsigned long long>(done),
                          RateText(bytesPerSecond).c_str());
    return TextFormat("%s: %d%% (%llu of %llu bytes, %s)", what, Percent(done, total),
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                      RateText(bytesPerSecond).c_str());
}

std::string CLI_Display::TransferBarLine(const char* label, uint64_t done, uint64_t total,
                                         double bytesPerSecond, double secondsLeft, int columns) {
    if (columns <= 0) columns = DEFAULT_COLUMNS;
    const size_t room = static_cast<size_t>(std::max(columns - 1, 1));
    std::string tail;
    if (total == 0) {
        tail = TextFormat(" %llu bytes, %s", static_cast<unsigned long long>(done),
                          RateText(bytesPerSecond).c_str());
    } else {
        tail = TextFormat(" %3d%% %llu/%llu bytes %s %s", Percent(done, total),
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                          RateText(bytesPerSecond).c_str(), time_left_text(secondsLeft).c_str());
    }
    std::string head = label != nullptr ? TextFormat("(%s) ", label) : std::string();
    std::string line;
    if (total > 0) {
        // The bar gets what room is left after the head, the tail and its two brackets. With 80
        // columns, so 79 of room, no label and a 40-character tail, the bar is 37. When that is
        // under 10, the label is dropped and the count is tried again. If it still falls short,
        // only the numbers are shown.
        int bar = static_cast<int>(room) - static_cast<int>(head.size() + tail.size()) - 2;
        if (bar < kMinimumTransferBar) {
            head.clear();
            bar = static_cast<int>(room) - static_cast<int>(tail.size()) - 2;
        }
        if (bar >= kMinimumTransferBar) {
            // done is capped at total so the fill never exceeds the bar.
            int filled = static_cast<int>(static_cast<long double>(bar) * std::min(done, total) / total);
            line = head + "[" + std::string(static_cast<size_t>(filled), '=') +
                   std::string(static_cast<size_t>(bar - filled), ' ') + "]" + tail;
        } else {
            // substr(1) drops the tail's leading space, which is there only to separate it from
            // the bar.
            line = tail.substr(1);
        }
    } else {
        line = head + tail.substr(1);
    }
    // Even the tail alone can exceed the room on a narrow terminal, so it is cut to fit.
    if (line.size() > room) line.resize(room);
    return line;
}

// With an unknown total only the time gate applies. A final line always prints. The recorded time
// and percent are what the next gates measure against.
void CLI_Display::plainTransferLine(uint64_t done, uint64_t total, double rate, Clock::time_point now,
                                    bool final) {
    const int percent = Percent(done, total);
    if (!final) {
        if (now - transfer.lastLine < PLAIN_STEP_TIME) return;
        if (total > 0 && percent - transfer.lastPercent < PLAIN_STEP_PERCENT) return;
    }
    // The line goes to the info stream as an ordinary message, and it carries the label kept in
    // the transfer state.
    fprintf(infoStream(), "%s\n", PlainProgressLine(transfer.label.c_str(), done, total, rate).c_str());
    transfer.lastLine = now;
    transfer.lastPercent = percent;
}

void CLI_Display::update_transfer(const char* label, uint64_t done, uint64_t total) {
    const Clock::time_point now = Clock::now();
    const double rate = transfer.Advance(label, done, total, now);

    if (!progressOnTerminal()) {
        plainTransferLine(done, total, rate, now, false);
        return;
    }
    // Remaining bytes divided by the rate. For example, 500000 bytes left at 100000 B/s is 5 s,
    // shown as "0:05 left". An unknown rate, or done beyond total, passes -1, which shows as
    // "--:-- left".
    const double left = rate > 0 && total >= done ? static_cast<double>(total - done) / rate : -1;
    std::string line = TransferBarLine(label, done, total, rate, left, terminalColumns());
    // The frame is left-justified in 5 characters and a space follows it. Then the line is cut
    // again to columns - 1.
    if (total == 0) {
        // The spinner's frame turns in front of the numbers.
        std::string frame = kSpinnerFrames[spinner_position % SPINNER_FRAMES];
        spinner_position = static_cast<uint8_t>((spinner_position + 1) % SPINNER_FRAMES);
        int columns = terminalColumns() > 0 ? terminalColumns() : DEFAULT_COLUMNS;
        line = TextFormat("%-5s ", frame.c_str()) + line;
        if (static_cast<int>(line.size()) > columns - 1)
            line.resize(static_cast<size_t>(std::max(columns - 1, 1)));
    }
    // Blanks after the text wipe what a longer earlier line left.
    int columns = terminalColumns() > 0 ? terminalColumns() : DEFAULT_COLUMNS;
    // Blanks fill out to min(columns - 1, 88), and never go negative.
    int pad = std::max(0, std::min(columns - 1, CLEAR_WIDTH) - static_cast<int>(line.size()));
    fprintf(progressStream(), "\r%s%*s", line.c_str(), pad, "");
}

void CLI_Display::info_message(const char* text) {
    fprintf(infoStream(), "%s\n", text != nullptr ? text : "");
}

void CLI_Display::error_message(const char* text) { fprintf(stderr, "%s\n", text != nullptr ? text : ""); }

void CLI_Display::cause_message(const char* text) { fprintf(stderr, "%s\n", text != nullptr ? text : ""); }

void CLI_Display::warning_message(const char* text) { fprintf(stderr, "%s\n", text != nullptr ? text : ""); }
