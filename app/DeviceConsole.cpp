/*
 * Shares one console among several devices updated at once. Each device gets a "%08X: " prefix and
 * a status slot, with both indexed by its position in the serial list. On a terminal the statuses
 * form a block of lines kept below all messages. Each message erases the block with cursor
 * escapes, prints, and redraws the block, all under one mutex. DeviceDisplay is one device's
 * display: it flushes a held error together with its causes, turns progress into status text, and
 * sends plain progress lines through the console. Finish, also run by the destructor, erases the
 * block and stops any further drawing.
 */
#include "app/DeviceConsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "app/CLI_Display.h"
#include "output/TextFormat.h"

namespace {
const char* const kSpinnerFrames[CLI_Display::SPINNER_FRAMES] = {".",     "..",   "...", "....",
                                                                 ".....", "....", "...", ".."};
}  // namespace

DeviceConsole::DeviceConsole(ErrorCountingDisplay& display, const std::vector<uint32_t>& serials)
    : display(display), progress(display.JsonMode() ? stderr : stdout) {
    terminal = isatty(fileno(progress)) == 1;
    for (uint32_t serial : serials) {
        prefixes.push_back(TextFormat("%08X: ", serial));
        statuses.emplace_back("waiting");
    }
}

DeviceConsole::~DeviceConsole() { Finish(); }

// Unlike CLI_Display::terminalColumns, a failed query or a width of 0 falls back to 80 here rather
// than 0.
int DeviceConsole::Columns() const {
    winsize size{};
    if (ioctl(fileno(progress), TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return CLI_Display::DEFAULT_COLUMNS;
    return size.ws_col;
}

// The block sits right below the last line: the cursor is at the start of the line after it.
void DeviceConsole::eraseLocked() {
    if (drawnLines == 0) return;
    // Moves the cursor up drawnLines lines, back to column 0, and erases from there to the end of
    // the screen.
    fprintf(progress, "\x1b[%dA\r\x1b[J", drawnLines);
    drawnLines = 0;
}

void DeviceConsole::drawLocked() {
    // Off a terminal nothing is ever drawn, so drawnLines stays 0 and eraseLocked does nothing.
    if (!terminal || finished) return;
    // A line as wide as the terminal would wrap and throw the cursor-up count off.
    const size_t room = static_cast<size_t>(std::max(Columns() - 1, 1));
    std::string block;
    for (size_t i = 0; i < statuses.size(); ++i) {
        std::string line = prefixes[i] + statuses[i];
        if (line.size() > room) line.resize(room);
        // Each line clears the rest of its row and ends in a newline, which leaves the cursor
        // below the block, where eraseLocked expects it.
        block += line + "\x1b[K\n";
    }
    eraseLocked();
    fputs(block.c_str(), progress);
    // Status reads lastDraw to space out redraws.
    drawnLines = static_cast<int>(statuses.size());
    lastDraw = std::chrono::steady_clock::now();
}

// The caller holds the mutex and has already erased the block. at() throws for an index outside
// the serial list.
void DeviceConsole::lineLocked(size_t index, Kind kind, const std::string& text) {
    const std::string line = prefixes.at(index) + text;
    switch (kind) {
        case Kind::info:
            display.info_message(line.c_str());
            break;
        case Kind::error:
            display.error_message(line.c_str());
            break;
        case Kind::cause:
            display.cause_message(line.c_str());
            break;
        case Kind::warning:
            display.warning_message(line.c_str());
            break;
    }
}

void DeviceConsole::Line(size_t index, Kind kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    eraseLocked();
    lineLocked(index, kind, text);
    drawLocked();
}

// One lock covers the error and all of its causes, so no other device's line can land between
// them.
void DeviceConsole::ErrorWithCauses(size_t index, const std::string& error,
                                    const std::vector<std::string>& causes) {
    std::lock_guard<std::mutex> lock(mutex);
    eraseLocked();
    lineLocked(index, Kind::error, error);
    for (const std::string& cause : causes) lineLocked(index, Kind::cause, cause);
    drawLocked();
}

// terminal is fixed in the constructor, so it is read before locking. Off a terminal the status is
// not kept. A status skipped by the interval shows at the next draw.
void DeviceConsole::Status(size_t index, const std::string& text, bool now) {
    if (!terminal) return;
    std::lock_guard<std::mutex> lock(mutex);
    statuses.at(index) = text;
    if (now || std::chrono::steady_clock::now() - lastDraw >= REDRAW_INTERVAL) drawLocked();
}

// A second call erases nothing, because drawnLines is already 0.
void DeviceConsole::Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    eraseLocked();
    finished = true;
}

// Every message kind except a cause calls this first, so a held error still prints before whatever
// comes after it.
void DeviceDisplay::Flush() {
    if (!errorPending) return;
    errorPending = false;
    console.ErrorWithCauses(index, pendingError, pendingCauses);
    pendingError.clear();
    pendingCauses.clear();
}

// The last status is drawn at once instead of waiting out the redraw interval.
void DeviceDisplay::Done(const std::string& text) {
    Flush();
    console.Status(index, text, true);
}

void DeviceDisplay::info_message(const char* text) {
    Flush();
    const std::string line = text != nullptr ? text : "";
    // The line redraws the block, so the status is set first.
    if (!transfer.active) console.Status(index, line, false);
    console.Line(index, DeviceConsole::Kind::info, line);
}

void DeviceDisplay::error_message(const char* text) {
    Flush();
    // Held until its cause lines are known, so they are shown and recorded together.
    errorPending = true;
    pendingError = text != nullptr ? text : "";
}

void DeviceDisplay::cause_message(const char* text) {
    const std::string line = text != nullptr ? text : "";
    // A cause with no error held prints as a line of its own.
    if (errorPending)
        pendingCauses.push_back(line);
    else
        console.Line(index, DeviceConsole::Kind::cause, line);
}

void DeviceDisplay::warning_message(const char* text) {
    Flush();
    console.Line(index, DeviceConsole::Kind::warning, text != nullptr ? text : "");
}

void DeviceDisplay::display_progress(bool show) {
    Flush();
    if (show) {
        transfer = TransferProgress{};
        return;
    }
    if (!console.Terminal() && transfer.OwesFinalLine()) {
        const Clock::time_point now = Clock::now();
        plainLine(transfer.RateAt(now), now, true);
    }
    transfer = TransferProgress{};
}

void DeviceDisplay::update_progress(double fraction, const char* label) {
    if (!console.Terminal()) return;
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    const std::string head = label != nullptr ? TextFormat("(%s) ", label) : std::string();
    // The status shows only the percentage, with no bar.
    console.Status(index, head + TextFormat("%3d%%", static_cast<int>(fraction * 100)), false);
}

void DeviceDisplay::update_spinner(bool spinning, const char* label) {
    Flush();
    if (!spinning) {
        transfer = TransferProgress{};
        return;
    }
    const char* frame = kSpinnerFrames[spinnerFrame++ % CLI_Display::SPINNER_FRAMES];
    console.Status(index, label != nullptr ? TextFormat("(%s) %s", label, frame) : std::string(frame), false);
}

// Uses the same gates as CLI_Display::plainTransferLine. The line goes through the console, so it
// carries the device prefix and keeps the block below it.
void DeviceDisplay::plainLine(double rate, Clock::time_point now, bool final) {
    const int percent = CLI_Display::Percent(transfer.done, transfer.total);
    if (!final) {
        if (now - transfer.lastLine < CLI_Display::PLAIN_STEP_TIME) return;
        if (transfer.total > 0 && percent - transfer.lastPercent < CLI_Display::PLAIN_STEP_PERCENT) return;
    }
    console.Line(index, DeviceConsole::Kind::info,
                 CLI_Display::PlainProgressLine(transfer.label.c_str(), transfer.done, transfer.total, rate));
    transfer.lastLine = now;
    transfer.lastPercent = percent;
}

void DeviceDisplay::update_transfer(const char* label, uint64_t done, uint64_t total) {
    Flush();
    const Clock::time_point now = Clock::now();
    const double rate = transfer.Advance(label, done, total, now);
    if (!console.Terminal()) {
        plainLine(rate, now, false);
        return;
    }
    const double left = rate > 0 && total >= done ? static_cast<double>(total - done) / rate : -1;
    // The prefix width is taken off so that prefix plus line fits. For example, 80 columns minus
    // the 10-character prefix gives 70, so the bar line is at most 69 characters.
    const int columns = console.Columns() - static_cast<int>(console.Prefix(index).size());
    console.Status(index, CLI_Display::TransferBarLine(label, done, total, rate, left, columns), false);
}
