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
