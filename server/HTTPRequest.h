// HTTP GET over libcurl's easy interface: query built from a key-value map, body gathered as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "server/HTTPResponse.h"

class HTTPRequest {
  public:
    // Bounds on a transfer, so an unreachable or stalled server ends with an error instead of a hang.
    // A transfer is cut when it cannot connect within `connect` or when it moves fewer than
    // `lowSpeedBytes` bytes per second for `lowSpeedTime`. There is no cap on the total time, so large
    // images on slow links still arrive.
    struct Timeouts {
        std::chrono::milliseconds connect;
        long lowSpeedBytes;
        std::chrono::seconds lowSpeedTime;
    };
    static const Timeouts DEFAULT_TIMEOUTS;

    // Process-wide bounds used by GET; tests shorten them.
    static void SetTimeouts(const Timeouts& timeouts);
    static Timeouts GetTimeouts();

    // Performs one request. Throws std::runtime_error on any transport failure; an HTTP error status is
    // returned, not judged. Keys and values go into the query exactly as given, each pair followed by "&".
    static HTTPResponse GET(const char* base, const std::map<std::string, std::string>& parameters);

    // The URL GET sends.
    static std::string BuildURL(const char* base, const std::map<std::string, std::string>& parameters);
};

// libcurl's write callback: appends to the HTTPResponse passed as `userdata`.
size_t _rcv_data(char* data, size_t size, size_t count, void* userdata);
