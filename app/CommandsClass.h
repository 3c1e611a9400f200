// The set of commands requested on the command line, one bit per command.
#pragma once

#include <cstdint>

enum COMMANDS : uint32_t {
    COMMAND_DISCOVER = 0x1,        // -D
    COMMAND_UPDATE = 0x2,          // -U
    COMMAND_BUILDS = 0x4,          // -B
    COMMAND_GET = 0x8,             // -G
    COMMAND_INFO = 0x10,           // -I, accepted without effect
    COMMAND_CHECK = 0x20,          // -C, accepted without effect
    COMMAND_FINGERPRINT = 0x40,    // -N
    COMMAND_Z = 0x80,              // -Z, accepted without effect
    COMMAND_JWT = 0x100,           // -J
    COMMAND_LOCAL_BUILDS = 0x200,  // -L
    COMMAND_HELP = 0x80000000,     // -h, -H, --help
    // Any of these bits counts as "a command was given"; some have no option.
    COMMAND_ANY = 0x307FF,
};

class CommandsClass {
  public:
    CommandsClass() = default;
    void Set(COMMANDS command) { bits |= command; }
    // True when command shares any bit with the set.
    bool IsSet(COMMANDS command) const { return (bits & command) != 0; }
    uint32_t Bits() const { return bits; }

  private:
    uint32_t bits = 0;
};
