// Console display: messages as lines on stdout/stderr, progress bar and spinner redrawn on a terminal,
// plain progress lines (no escape codes, no carriage returns) when the output is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "output/TransferProgress.h"
#include "output/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Switches stdout and stderr to unbuffered so carriage-return redraws show at once.
    CLI_Display();

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool spinning, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
    // Cause and warning lines go to the error stream; neither is an error line of its own.
    void cause_message(const char* text) override;
    void warning_message(const char* text) override;
    void update_transfer(const char* label, uint64_t done, uint64_t total) override;

    // Standard output carries one JSON document: every line and all progress go to standard error.
    void SetJsonMode(bool on) { json = on; }
    bool JsonMode() const { return json; }

    static constexpr int BAR_WIDTH = 69;
    static constexpr int CLEAR_WIDTH = 88;
    static constexpr int SPINNER_FRAMES = 8;
    // Off a terminal a transfer prints a line only when it has advanced this many percent AND this
    // much time has passed since the last line (whichever is rarer), and once at the end.
    static constexpr int PLAIN_STEP_PERCENT = 10;
    static constexpr std::chrono::seconds PLAIN_STEP_TIME{5};
    // A terminal whose width cannot be read is taken to be this wide.
    static constexpr int DEFAULT_COLUMNS = 80;

    // The parts of the progress texts, shared with the tests. Rates use KB = 1000 bytes.
    static std::string RateText(double bytesPerSecond);
    static std::string PlainProgressLine(const char* label, uint64_t done, uint64_t total,
                                         double bytesPerSecond);
    // Rounded to the nearest percent, but 100 only when everything is done.
    static int Percent(uint64_t done, uint64_t total);
    // The terminal line of a transfer, at most `columns` - 1 characters (never the last column,
    // which would wrap on some terminals), without the carriage return.
    static std::string TransferBarLine(const char* label, uint64_t done, uint64_t total,
                                       double bytesPerSecond, double secondsLeft, int columns);

  protected:
    using Clock = std::chrono::steady_clock;
    // Where progress is drawn, and whether that is a terminal.
    FILE* progressStream() const { return json ? stderr : stdout; }
    FILE* infoStream() const { return json ? stderr : stdout; }
    bool progressOnTerminal() const;
    // Columns of the progress stream's terminal, 0 when unknown.
    int terminalColumns() const;
    void clearLine();

  private:
    void plainTransferLine(uint64_t done, uint64_t total, double rate, Clock::time_point now, bool final);

    bool json = false;
    TransferProgress transfer;
    // Shared by every instance so a spinner keeps turning across displays.
    static uint8_t spinner_position;
};
