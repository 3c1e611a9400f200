// Everything the command line asked for, filled by _get_params.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/CommandsClass.h"

enum Transport : uint32_t {
    TRANSPORT_INVALID = 0,
    TRANSPORT_USB = 1,
    TRANSPORT_TCPIP = 2,
    TRANSPORT_RECOVER = 255,
};

inline constexpr uint32_t DEFAULT_BAUD_RATE = 115200;
inline constexpr const char* DEFAULT_LOG_FILE_NAME = "Updater.log";
// Room for the longest home directory path the run accepts.
inline constexpr size_t HOME_DIRECTORY_SIZE = 2048;

struct Parameters {
    Parameters();
    ~Parameters();
    Parameters(const Parameters&) = delete;
    Parameters& operator=(const Parameters&) = delete;

    CommandsClass commands;
    uint32_t deviceSerial = 0;           // -d
    uint32_t routerSerial = 0;           // -r
    uint32_t transport = TRANSPORT_USB;  // -t
    bool transportGiven = false;
    std::string serialPort;                 // -s
    uint32_t baudRate = DEFAULT_BAUD_RATE;  // -o
    uint8_t moduleAddress = 0;              // never set: the update finds the address itself
    std::string firmwareFile;               // -f
    std::string historyMessage;             // -l, kept only
    std::string buildNumber;                // -b, decimal text; rewritten by a successful -G
    bool echo = false;                      // -e, kept only
    std::string serverUrl;                  // -u, else the default server
    bool nFlag = false;                     // -n, kept only
    std::string storageDirectory;           // -i; empty means the home default
    std::string appName;                    // last component of argv[0]
    std::string homeDirectory;
    std::string logFileName = DEFAULT_LOG_FILE_NAME;  // -k, kept only: no file is opened
    std::unique_ptr<char[]> ownedBuffer;
    bool overrideModelCheck = false;  // -OVERRIDE
    uint32_t debugMask = 0;           // -X
    bool debugGiven = false;
    bool helpGiven = false;
    bool json = false;          // --json: one JSON document on stdout, every line on stderr
    bool versionGiven = false;  // --version
    std::string host;           // --host as given
    uint32_t hostAddress = 0;   // IPv4, network byte order
    uint16_t hostPort = 0;      // 0: no --host

    // Several devices in one run. -d A,B,...: every serial number in the order given (a plain -d
    // gives one entry, the same as deviceSerial, which always holds the first).
    std::vector<uint32_t> deviceSerials;
    // --host A:P,A:P,...: one (address, port) per entry; the first is also hostAddress/hostPort.
    std::vector<std::pair<uint32_t, uint16_t>> hosts;
    unsigned jobs = 0;  // --jobs: devices updated at once; 0 means all of them
    bool watch = false;  // --watch: -U every device that appears on USB until Ctrl-C
};

// Frees the owned buffer; returns 0.
int _release_params(Parameters& params);
