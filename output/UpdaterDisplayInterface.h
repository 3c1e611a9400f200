// The engine's only way to talk to the user: one line per message, plus progress and spinner drawing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class UpdaterDisplayInterface {
  public:
    enum Level { info = 0, error = 1 };

    // Formatted texts are cut to this many characters.
    static constexpr size_t MAX_MESSAGE = 2047;

    UpdaterDisplayInterface() = default;
    UpdaterDisplayInterface(const UpdaterDisplayInterface&) = delete;
    UpdaterDisplayInterface& operator=(const UpdaterDisplayInterface&) = delete;

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool spinning, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;
    virtual ~UpdaterDisplayInterface() = default;
    // After the five operations above, so their slot order stays. A cause line explains the error
    // line just before it (OS error and path, HTTP status and URL, the image problem); a warning is
    // a line for the error stream that does not by itself mean failure. Both default to the error
    // stream; a display that keeps a structured error (JSON) takes the cause from here.
    virtual void cause_message(const char* text) { error_message(text); }
    virtual void warning_message(const char* text) { error_message(text); }
    // Progress of a transfer in bytes: `total` 0 means not known (a download: drawn as a spinner).
    // Called between display_progress(true) and (false), or between spinner updates; a display
    // that can show bytes, rate and time left does so, the default draws the plain bar or spinner.
    virtual void update_transfer(const char* label, uint64_t done, uint64_t total) {
        if (total > 0)
            update_progress(static_cast<double>(done) / static_cast<double>(total), nullptr);
        else
            update_spinner(true, label);
    }

    // Formats printf-style and hands the text to error_message (level error) or info_message.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Formats printf-style and hands the text to cause_message / warning_message.
    void cause(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Silences message() only; progress, spinner and direct *_message calls still draw.
    void mute_messages(bool mute) { muted = mute; }

  protected:
    bool muted = false;

  private:
    // Formats one line and hands it to the given virtual.
    void deliver(void (UpdaterDisplayInterface::*to)(const char*), const char* format, va_list args);
};
