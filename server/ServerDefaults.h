// Where the update server is when -u does not say otherwise.
#pragma once

#include <string>

inline constexpr const char* UPDATE_SERVER_HOST = "updates.tessaro.example";
inline constexpr unsigned UPDATE_SERVER_PORT = 8080;
inline constexpr const char* UPDATE_SERVER_PATH = "/cgi/u";

inline std::string DefaultServerUrl() {
    return std::string("http://") + UPDATE_SERVER_HOST + ":" + std::to_string(UPDATE_SERVER_PORT) +
           UPDATE_SERVER_PATH;
}

// The server named by -u: a full URL ("scheme://...") is used as given; a bare "host:port" (the
// form the usage text names) gets "http://" before it and, when it has no path, the default path.
inline std::string ServerUrlFromOption(const std::string& value) {
    if (value.find("://") != std::string::npos) return value;
    std::string url = "http://" + value;
    if (value.find('/') == std::string::npos) url += UPDATE_SERVER_PATH;
    return url;
}
