// Output of several devices updated at once: every line carries its device's serial number and
// reaches the console whole (one mutex for all devices); on a terminal a block of one status line
// per device stays below the lines and is redrawn in place, off a terminal a transfer prints its
// plain progress lines, prefixed like every other line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/ErrorCountingDisplay.h"
#include "output/TransferProgress.h"
#include "output/UpdaterDisplayInterface.h"

class DeviceConsole {
  public:
    enum class Kind { info, error, cause, warning };

    // `display` is the run's console; from now until Finish() only this object writes to it.
    DeviceConsole(ErrorCountingDisplay& display, const std::vector<uint32_t>& serials);
    ~DeviceConsole();
    DeviceConsole(const DeviceConsole&) = delete;
    DeviceConsole& operator=(const DeviceConsole&) = delete;

    // One line of device `index`, prefixed "SERIAL: ".
    void Line(size_t index, Kind kind, const std::string& text);
    // An error line and the cause lines that explain it, kept together even when another device
    // shows an error in between (the run's error list pairs each cause with the error before it).
    void ErrorWithCauses(size_t index, const std::string& error, const std::vector<std::string>& causes);
    // The device's line in the status block (terminal only). `now` redraws at once; otherwise the
    // block is redrawn at most every REDRAW_INTERVAL.
    void Status(size_t index, const std::string& text, bool now);
    // Removes the status block; later output goes straight to the display.
    void Finish();

    bool Terminal() const { return terminal; }
    // Columns of the progress stream's terminal (a default when unknown).
    int Columns() const;
    const std::string& Prefix(size_t index) const { return prefixes.at(index); }

    static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

  private:
    void lineLocked(size_t index, Kind kind, const std::string& text);
    void eraseLocked();
    void drawLocked();

    std::mutex mutex;
    ErrorCountingDisplay& display;
    FILE* progress;
    bool terminal;
    bool finished = false;
    std::vector<std::string> prefixes;
    std::vector<std::string> statuses;
    int drawnLines = 0;
    std::chrono::steady_clock::time_point lastDraw{};
};

// The engine's display for one device of the run: hands every line to the shared console and keeps
// the device's transfer state for its status line or its plain progress lines.
class DeviceDisplay : public UpdaterDisplayInterface {
  public:
    DeviceDisplay(DeviceConsole& console, size_t index) : console(console), index(index) {}
    ~DeviceDisplay() override { Flush(); }

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool spinning, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
    void cause_message(const char* text) override;
    void warning_message(const char* text) override;
    void update_transfer(const char* label, uint64_t done, uint64_t total) override;

    // Shows an error line still waiting for its cause.
    void Flush();
    // The device's final word in the status block.
    void Done(const std::string& text);

  private:
    using Clock = std::chrono::steady_clock;
    void plainLine(double rate, Clock::time_point now, bool final);

    DeviceConsole& console;
    size_t index;
    TransferProgress transfer;
    unsigned spinnerFrame = 0;
    bool errorPending = false;
    std::string pendingError;
    std::vector<std::string> pendingCauses;
};
