// Text that came from the update server, made safe to show: a server must not be able to move the
// cursor, clear the screen or set the clipboard through a version text or a token.
#pragma once

#include <string>
#include <string_view>

// Every byte outside printable ASCII (control characters, DEL, and bytes of 0x80 and above, among
// them the 8-bit control introducers) becomes "?".
std::string PrintableServerText(std::string_view text);
