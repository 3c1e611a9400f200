/*
 * Copies text, turning each byte outside 0x20–0x7E into '?' for display.
 */
#include "server/ServerText.h"

std::string PrintableServerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) c = '?';
    }
    return out;
}
