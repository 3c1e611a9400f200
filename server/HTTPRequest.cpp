// HTTP GET over libcurl (see HTTPRequest.h).
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "output/Log.h"
#include "output/ReceiveCounter.h"

namespace {

// A body larger than this is not an answer of the update server; the transfer is cut instead of
// letting a broken or hostile server exhaust memory. Images are a few MiB, in Base64.
constexpr size_t kMaxBodyBytes = 256u << 20;
// Larger reads than libcurl's 16 KiB default: an image answer arrives in a few hundred calls, not thousands.
constexpr long kReceiveBufferBytes = 256 * 1024;

std::mutex timeoutsMutex;
HTTPRequest::Timeouts currentTimeouts = HTTPRequest::DEFAULT_TIMEOUTS;

// curl_global_init is not thread-safe; do it once before the first handle, whichever thread asks.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

const HTTPRequest::Timeouts HTTPRequest::DEFAULT_TIMEOUTS{std::chrono::seconds(15), 1,
                                                          std::chrono::seconds(60)};

void HTTPRequest::SetTimeouts(const Timeouts& timeouts) {
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    currentTimeouts = timeouts;
}

HTTPRequest::Timeouts HTTPRequest::GetTimeouts() {
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    return currentTimeouts;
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
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)),
             static_cast<int>(std::min<size_t>(bytes, 100)), data);
    if (response->body().size() + bytes > kMaxBodyBytes) {
        Log::log(DEBUG_ServerComm, "rcv_data: answer exceeds %zu bytes, transfer cut\n", kMaxBodyBytes);
        return 0;  // anything but `bytes` makes libcurl end the transfer with a write error
    }
    response->process(data, bytes);
    CountReceivedBytes(bytes);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

HTTPResponse HTTPRequest::GET(const char* base, const std::map<std::string, std::string>& parameters) {
    initCurlOnce();
    std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
    std::string url = BuildURL(base, parameters);
    HTTPResponse response(url.c_str());
    if (!handle) throw std::runtime_error("Could not create curl instance");
    CURL* curl = handle.get();
    const Timeouts timeouts = GetTimeouts();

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
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, timeouts.lowSpeedBytes);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.lowSpeedTime.count()));
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", url.c_str());
        rc = curl_easy_perform(curl);
    }
    long status = 0;
    if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    response.set_status(status);
    return response;
}
