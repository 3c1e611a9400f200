// A display that records what the engine or the parser shows, for tests that check messages.
#pragma once

#include <string>
#include <vector>

#include "output/UpdaterDisplayInterface.h"

// Each call is appended to a public vector that tests inspect directly, in call order.
// update_progress keeps only the fraction and drops its text.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override { progressCalls.push_back(show); }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool spinning, const char* label) override {
        // A null label is stored as an empty string, so every entry holds a real std::string.
        spinnerCalls.push_back({spinning, label != nullptr ? label : ""});
    }
    void info_message(const char* text) override { infos.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    // One entry per update_spinner call.
    struct SpinnerCall {
        bool spinning;
        std::string label;
    };
    std::vector<bool> progressCalls;
    std::vector<double> fractions;
    std::vector<SpinnerCall> spinnerCalls;
    std::vector<std::string> infos;
    std::vector<std::string> errors;
};
