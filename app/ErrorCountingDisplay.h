// Console display that remembers how many error lines it showed, so main can tell a command that
// reported a failure from one that merely found nothing.
#pragma once

#include <cstddef>

#include "app/CLI_Display.h"

class ErrorCountingDisplay : public CLI_Display {
  public:
    void error_message(const char* text) override {
        ++errors;
        CLI_Display::error_message(text);
    }
    // A warning goes to the error stream but is no failure of the command.
    void warning_message(const char* text) override { CLI_Display::error_message(text); }
    size_t ErrorCount() const { return errors; }

  private:
    size_t errors = 0;
};
