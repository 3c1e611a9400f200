// HTTP GET over libcurl (see HTTPRequest.h).
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "output/Log.h"
#include "output/ReceiveCounter.h"
#include "server/ServerText.h"

namespace {

// Larger reads than libcurl's 16 KiB default: an image answer arrives in a few hundred calls, not thousands.
constexpr long kReceiveBufferBytes = 256 * 1024;
// How much of a received piece the debug log shows.
constexpr size_t kLoggedBytes = 100;

std::mutex boundsMutex;
std::optional<HTTPRequest::Bounds> currentBounds;

// curl_global_init is not thread-safe; do it once before the first handle, whichever thread asks.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every request of the run shares one connection cache (and DNS cache): a download's ping, current
// build, build list and image all go to one server, and a connection kept alive between them saves a
// connect each. Each request still has its own easy handle; the image request runs on its own thread,
// hence the locks. Never cleaned up: the cache lives as long as the process.
struct SharedConnections {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* userdata) {
    static_cast<SharedConnections*>(userdata)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* userdata) {
    static_cast<SharedConnections*>(userdata)->locks[data].unlock();
}

// Null when libcurl cannot share: every request then opens its own connection, as it would anyway.
CURLSH* sharedConnections() {
    static CURLSH* const share = [] {
        CURLSH* handle = curl_share_init();
        if (handle == nullptr) return static_cast<CURLSH*>(nullptr);
        auto* shared = new SharedConnections;
        shared->share = handle;
        if (curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lockShared) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlockShared) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_USERDATA, shared) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(handle);
            return static_cast<CURLSH*>(nullptr);
        }
        return handle;
    }();
    return share;
}

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The defaults with the test override of BOUNDS_ENVIRONMENT applied.
HTTPRequest::Bounds boundsFromEnvironment() {
    HTTPRequest::Bounds bounds = HTTPRequest::DEFAULT_BOUNDS;
    const char* text = getenv(HTTPRequest::BOUNDS_ENVIRONMENT);
    if (text == nullptr) return bounds;
    std::string spec = text;
    size_t start = 0;
    while (start < spec.size()) {
        size_t comma = spec.find(',', start);
        std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? spec.size() : comma + 1;
        size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        std::string key = item.substr(0, equals);
        char* end = nullptr;
        double value = strtod(item.c_str() + equals + 1, &end);
        if (end == item.c_str() + equals + 1 || *end != '\0' || value <= 0) continue;
        auto ms = std::chrono::milliseconds(static_cast<long long>(value * 1000));
        if (key == "small") bounds.smallTotal = ms;
        else if (key == "window") bounds.downloadWindow = ms;
        else if (key == "rate") bounds.downloadMinRate = static_cast<long>(value);
    }
    return bounds;
}

std::string secondsText(std::chrono::milliseconds ms) {
    char text[32];
    if (ms.count() % 1000 == 0)
        snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms.count() / 1000));
    else
        snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

// The state of one transfer that the progress callback judges.
struct Transfer {
    HTTPRequest::Kind kind;
    HTTPRequest::Bounds bounds;
    // (time, bytes received) about once a second, covering the last window.
    std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> samples;
    bool tooSlow = false;
};

// A download is cut when its average rate over the last window stays under the minimum; waiting for
// the first byte counts as a rate of 0.
int progressCallback(void* userdata, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(userdata);
    if (transfer->kind != HTTPRequest::Kind::Download) return 0;
    const auto now = std::chrono::steady_clock::now();
    auto& samples = transfer->samples;
    if (samples.empty() || now - samples.back().first >= std::chrono::seconds(1) ||
        transfer->bounds.downloadWindow < std::chrono::seconds(2))
        samples.emplace_back(now, received);
    const auto window = transfer->bounds.downloadWindow;
    // Keep one sample at least a window old, so the rate is taken over a whole window.
    while (samples.size() > 1 && now - samples[1].first >= window) samples.pop_front();
    if (now - samples.front().first >= window) {
        const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
        const double rate = static_cast<double>(received - samples.front().second) / seconds;
        if (rate < static_cast<double>(transfer->bounds.downloadMinRate)) {
            transfer->tooSlow = true;
            return 1;  // non-zero aborts the transfer
        }
    }
    return 0;
}

// The reason a transfer failed, in words for the user.
std::string failureReason(CURL* curl, CURLcode rc, const Transfer& transfer, const HTTPResponse& response) {
    if (response.out_of_memory()) return "out of memory for the answer";
    if (response.overflowed())
        return "answer larger than " + std::to_string(response.limit()) + " bytes";
    if (transfer.tooSlow)
        return "download slower than " + std::to_string(transfer.bounds.downloadMinRate) +
               " bytes/s on average over " + secondsText(transfer.bounds.downloadWindow);
    long osError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            if (osError == ECONNREFUSED || osError == 0) return "connection refused";
            return std::string("could not connect (") + strerror(static_cast<int>(osError)) + ")";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found";
        case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
        case CURLE_SSL_CACERT:
#endif
            return "certificate not trusted";
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0) return "no connection within " + secondsText(transfer.bounds.connect);
            return "no complete answer within " + secondsText(transfer.bounds.smallTotal);
        }
        default:
            return curl_easy_strerror(rc);
    }
}

}  // namespace

const HTTPRequest::Bounds HTTPRequest::DEFAULT_BOUNDS{
    std::chrono::seconds(15), std::chrono::seconds(20), 64 * 1024, std::chrono::seconds(30), 512,
    64u << 20};

void HTTPRequest::SetBounds(const Bounds& bounds) {
    std::lock_guard<std::mutex> lock(boundsMutex);
    currentBounds = bounds;
}

HTTPRequest::Bounds HTTPRequest::GetBounds() {
    std::lock_guard<std::mutex> lock(boundsMutex);
    if (!currentBounds) currentBounds = boundsFromEnvironment();
    return *currentBounds;
}

std::string HTTPRequest::BuildURL(const char* base, const std::map<std::string, std::string>& parameters) {
    std::string url = base ? base : "";
    if (!parameters.empty()) {
        url += '?';
        for (const auto& [key, value] : parameters) url += key + "=" + value + "&";
    }
    return url;
}

size_t _rcv_data(char* data, size_t size, size_t count, void* userdata) {
    HTTPResponse* response = static_cast<HTTPResponse*>(userdata);
    size_t bytes = size * count;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)),
             PrintableServerText(std::string_view(data, std::min(bytes, kLoggedBytes))).c_str());
    if (bytes > response->limit() || response->received() > response->limit() - bytes) {
        Log::log(DEBUG_ServerComm, "rcv_data: answer exceeds %zu bytes, transfer cut\n", response->limit());
        response->set_overflowed();
        return 0;  // anything but `bytes` makes libcurl end the transfer with a write error
    }
    // No exception may cross libcurl: running out of memory cuts the transfer like any other refusal.
    try {
        if (!response->receiving()) {
            response->set_receiving();
            // The announced length sizes the buffer once, instead of growing it piece by piece.
            curl_off_t announced = -1;
            long status = 0;
            if (CURL* curl = static_cast<CURL*>(response->handle())) {
                curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            }
            const size_t expected =
                announced > 0 ? std::min(static_cast<size_t>(announced), response->limit()) : 0;
            response->set_streaming(response->sink() != nullptr && status == 200);
            if (response->streaming())
                response->sink()->Expect(expected);
            else if (expected > 0)
                response->body().reserve(expected);
        }
        if (response->streaming())
            response->sink()->Take(data, bytes);
        else
            response->process(data, bytes);
    } catch (const std::bad_alloc&) {
        Log::log(DEBUG_ServerComm, "rcv_data: out of memory, transfer cut\n");
        response->set_out_of_memory();
        return 0;
    }
    response->count_received(bytes);
    CountReceivedBytes(bytes);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

HTTPResponse HTTPRequest::GET(const char* base, const std::map<std::string, std::string>& parameters,
                              Kind kind, BodySink* sink) {
    initCurlOnce();
    std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
    std::string url = BuildURL(base, parameters);
    HTTPResponse response(url.c_str());
    if (!handle) throw HTTPError("Could not create curl instance", url);
    CURL* curl = handle.get();
    Transfer transfer{kind, GetBounds(), {}, false};
    response.set_limit(kind == Kind::Small ? transfer.bounds.smallMaxBytes : transfer.bounds.downloadMaxBytes);
    response.set_sink(sink);
    response.set_handle(curl);

    // Verification stays on: an https:// server gets a checked certificate and host name. Only
    // http and https are spoken, never redirected elsewhere. No signals, as the download runs on
    // its own thread.
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK && sharedConnections() != nullptr)
        rc = curl_easy_setopt(curl, CURLOPT_SHARE, sharedConnections());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.bounds.connect.count()));
    if (rc == CURLE_OK && kind == Kind::Small)
        rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.bounds.smallTotal.count()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", url.c_str());
        rc = curl_easy_perform(curl);
    }
    long status = 0;
    if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.set_handle(nullptr);
    if (rc != CURLE_OK) throw HTTPError(failureReason(curl, rc, transfer, response), url);
    response.set_status(status);
    return response;
}
