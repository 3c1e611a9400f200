// The engine's only way to talk to the user: one line per message, plus progress and spinner drawing.
#pragma once

#include <cstddef>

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

    // Formats printf-style and hands the text to error_message (level error) or info_message.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Silences message() only; progress, spinner and direct *_message calls still draw.
    void mute_messages(bool mute) { muted = mute; }

  protected:
    bool muted = false;
};
