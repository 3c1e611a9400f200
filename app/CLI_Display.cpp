#include "app/CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

uint8_t CLI_Display::spinner_position = 0;

namespace {
const char* const kSpinnerFrames[CLI_Display::SPINNER_FRAMES] = {".",     "..",   "...", "....",
                                                                 ".....", "....", "...", ".."};
const char kBarSource[] = "=====================================================================";
static_assert(sizeof kBarSource - 1 == CLI_Display::BAR_WIDTH);

bool stdout_is_terminal() { return isatty(fileno(stdout)) == 1; }

void clear_line() { printf("\r%*s\r", CLI_Display::CLEAR_WIDTH, " "); }
}  // namespace

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
    if (!stdout_is_terminal() || show) return;
    clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!stdout_is_terminal()) return;
    // Out-of-range fractions would overrun the bar source or print negative percentages.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    int width = BAR_WIDTH;
    if (label != nullptr) width -= static_cast<int>(strnlen(label, BAR_WIDTH)) + 4;
    // A label too long for the line still leaves a bar of one character.
    if (width < 1) width = 1;
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(fraction * 100);
    if (label == nullptr)
        printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBarSource, width - filled - 1, "", percent);
    else
        printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarSource, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool spinning, const char* label) {
    if (!stdout_is_terminal()) return;
    if (!spinning) {
        clear_line();
        return;
    }
    const char* frame = kSpinnerFrames[spinner_position % SPINNER_FRAMES];
    if (label == nullptr)
        printf("\r %s      \r", frame);
    else
        printf("\r (%s) %s      \r", label, frame);
    spinner_position = static_cast<uint8_t>((spinner_position + 1) % SPINNER_FRAMES);
}

void CLI_Display::info_message(const char* text) { printf("%s\n", text != nullptr ? text : ""); }

void CLI_Display::error_message(const char* text) { fprintf(stderr, "%s\n", text != nullptr ? text : ""); }
