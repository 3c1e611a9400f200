// Console display: messages as lines on stdout/stderr, progress bar and spinner redrawn on a terminal.
#pragma once

#include <cstdint>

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

    static constexpr int BAR_WIDTH = 69;
    static constexpr int CLEAR_WIDTH = 88;
    static constexpr int SPINNER_FRAMES = 8;

  private:
    // Shared by every instance so a spinner keeps turning across displays.
    static uint8_t spinner_position;
};
