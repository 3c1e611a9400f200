// The option parser on arbitrary command lines: words are the input split at NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ParameterParser.h"
#include "app/Parameters.h"
#include "output/Log.h"

namespace {
class SilentDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};
constexpr size_t kMaxWords = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"updater"};
    std::string current;
    for (size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
        if (data[i] == '\0') {
            words.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && words.size() < kMaxWords) words.push_back(current);

    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::vector<char*> before(argv.begin(), argv.end() - 1);

    Log::SetOutput(nullptr);
    Log::package_bitmask = 0;
    SilentDisplay display;
    Parameters params;
    int result = _get_params(display, static_cast<int>(words.size()), argv.data(), params);
    if (result != 0 && result != 1) abort();

    // Reordering moves words, never loses or duplicates one, and leaves the program name first.
    std::vector<char*> after(argv.begin(), argv.end() - 1);
    if (after.front() != before.front() || argv.back() != nullptr) abort();
    std::vector<char*> sortedBefore = before, sortedAfter = after;
    std::sort(sortedBefore.begin(), sortedBefore.end());
    std::sort(sortedAfter.begin(), sortedAfter.end());
    if (sortedBefore != sortedAfter) abort();
    if (params.transport != 0 && params.transport != 1 && params.transport != 2 && params.transport != 255)
        abort();
    // A --host port is only ever set together with the text it came from.
    if (params.hostPort != 0 && params.host.empty()) abort();
    return 0;
}
