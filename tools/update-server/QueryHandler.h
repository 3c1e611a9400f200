// The update server's query operations, selected by "op", answered from a FirmwareRepository.
#pragma once

#include <functional>
#include <string>

#include "FirmwareRepository.h"

struct Reply {
    int status;
    std::string body;
};

// `param` returns a query value ("" when absent).
Reply answerQuery(const FirmwareRepository& repository, const std::function<std::string(const char*)>& param);
