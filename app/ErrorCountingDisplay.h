// Console display that remembers the error lines it showed, each with the cause line that explained
// it, so main can tell a command that reported a failure from one that merely found nothing, and a
// JSON report can carry the failure as data.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/CLI_Display.h"

struct ShownError {
    std::string message;
    std::string cause;  // empty when none was shown
};

class ErrorCountingDisplay : public CLI_Display {
  public:
    void error_message(const char* text) override {
        shown.push_back({text != nullptr ? text : "", ""});
        CLI_Display::error_message(text);
    }
    // A cause explains the error line just before it; several causes of one error are joined.
    void cause_message(const char* text) override {
        if (!shown.empty() && text != nullptr) {
            std::string& cause = shown.back().cause;
            if (!cause.empty()) cause += "; ";
            cause += text;
        }
        CLI_Display::cause_message(text);
    }
    // A warning goes to the error stream but is no failure of the command.
    void warning_message(const char* text) override {
        warnings.push_back(text != nullptr ? text : "");
        CLI_Display::warning_message(text);
    }
    size_t ErrorCount() const { return shown.size(); }
    const std::vector<ShownError>& Errors() const { return shown; }
    const std::vector<std::string>& Warnings() const { return warnings; }

  private:
    std::vector<ShownError> shown;
    std::vector<std::string> warnings;
};
