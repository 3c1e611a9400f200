// HTTP GET over libcurl's easy interface: query built from a key-value map, body gathered as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "server/HTTPResponse.h"

// A request that did not produce an answer: the reason in words ("connection refused", "no complete
// answer within 20 s") and the URL it was sent to.
class HTTPError : public std::runtime_error {
  public:
    HTTPError(const std::string& reason, std::string url) : std::runtime_error(reason), url_(std::move(url)) {}
    const std::string& url() const { return url_; }

  private:
    std::string url_;
};

class HTTPRequest {
  public:
    // Small requests (ping, current build, build list, recovery information, token) carry a few lines;
    // a download carries an image.
    enum class Kind { Small, Download };

    // Every request is bounded, so a stalled, trickling or flooding server ends with an error instead of a
    // hang or an exhausted memory:
    //  - no connection within `connect`;
    //  - a small request: not complete within `smallTotal`, or an answer over `smallMaxBytes`;
    //  - a download: fewer than `downloadMinRate` bytes per second on average over the last
    //    `downloadWindow` (waiting for the first byte counts), or an answer over `downloadMaxBytes`.
    struct Bounds {
        std::chrono::milliseconds connect;
        std::chrono::milliseconds smallTotal;
        size_t smallMaxBytes;
        std::chrono::milliseconds downloadWindow;
        long downloadMinRate;
        size_t downloadMaxBytes;
    };
    static const Bounds DEFAULT_BOUNDS;
    // Tests shorten the time bounds through this variable: "small=S,window=S,rate=B" (seconds, seconds,
    // bytes per second; any of the three may be left out). Read once, at the first request.
    static constexpr const char* BOUNDS_ENVIRONMENT = "UPDATER_TEST_HTTP_BOUNDS";

    // Process-wide bounds used by GET.
    static void SetBounds(const Bounds& bounds);
    static Bounds GetBounds();

    // Performs one request. Throws HTTPError on any transport failure or exceeded bound; an HTTP error
    // status is returned, not judged. Keys and values go into the query exactly as given, each pair
    // followed by "&". With a sink, the body of a 200 answer goes to the sink as it arrives.
    static HTTPResponse GET(const char* base, const std::map<std::string, std::string>& parameters,
                            Kind kind = Kind::Small, BodySink* sink = nullptr);

    // The URL GET sends.
    static std::string BuildURL(const char* base, const std::map<std::string, std::string>& parameters);
};

// libcurl's write callback: appends to the HTTPResponse passed as `userdata`.
size_t _rcv_data(char* data, size_t size, size_t count, void* userdata);
