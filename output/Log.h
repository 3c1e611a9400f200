// Diagnostic log of the application: package-masked, printf-style lines for developers.
// User-facing text never goes here; it goes through UpdaterDisplayInterface.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// Package bits switched on with -X. DEBUG_Network is listed twice (0x10 and 0x100) in the
// usage text; the code writes under DEBUG_Network (0x100) and DEBUG_Network_Legacy stays silent.
enum LogPackage : uint32_t {
    DEBUG_Always = 0x0,  // written whatever the mask
    DEBUG_Updater = 0x1,
    DEBUG_History = 0x2,
    DEBUG_Attributes = 0x4,
    DEBUG_BirdFile = 0x8,
    DEBUG_Network_Legacy = 0x10,
    DEBUG_ServerComm = 0x20,
    DEBUG_Network = 0x100,
    DEBUG_Network_SR = 0x200,
    DEBUG_Network_FIRM = 0x400,
    DEBUG_NXPSerial = 0x1000,
    DEBUG_NXPSerial_E = 0x2000,
    DEBUG_NXPSerial_SR = 0x4000,
    DEBUG_APP = 0x10000,
    DEBUG_iMXSerial = 0x10000000,
};

class Log {
  public:
    Log() {}
    ~Log() {}

    // Writes the formatted text when package is 0 or shares a bit with the mask. No newline is added.
    static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* stream);
    static void ActivatePackage(unsigned bits);
    static void DeactivatePackage(unsigned bits);

    // Formatted texts are cut to this many characters.
    static constexpr size_t MAX_TEXT = 2047;

    // Atomic because the download thread logs while the command thread may change them.
    static std::atomic<uint32_t> package_bitmask;
    static std::atomic<FILE*> fh;
    static std::atomic<bool> timestamped;
    static const char* const TIMESTAMP_FORMAT;
    static const char* const SEPARATOR;
};
