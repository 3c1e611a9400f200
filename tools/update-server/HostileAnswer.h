// Answers a misbehaving server gives, for tests of the client's bounds (--hostile MODE[:OP]).
//
//   trickle    an "ok" answer that never ends, 2 bytes a second
//   silence    the status line and headers, then nothing, for ever
//   line-bomb  "ok" and 255 MiB of 4-byte lines, as fast as the client takes them
//   huge       "ok" and 1 GiB of Base64 text on one line, as fast as the client takes them
//
// With ":OP" only that operation ("hi", "qu", "builds", "bird", "fix", "ent_jwt") misbehaves; the
// others are answered from the repository as usual.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <httplib.h>

struct HostileMode {
    enum class Kind { Trickle, Silence, LineBomb, Huge };
    Kind kind;
    std::string op;  // empty: every operation
};

// Parses "MODE" or "MODE:OP"; nothing for an unknown mode.
std::optional<HostileMode> parseHostileMode(const std::string& text);

// Streams the mode's answer into `response`. Every wait ends when `stopping` becomes true, so the server
// still stops on SIGTERM in the middle of an endless answer.
void serveHostile(const HostileMode& mode, httplib::Response& response, const std::atomic<bool>& stopping);
