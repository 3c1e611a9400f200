/*
 * Writes printf-style diagnostic text to the stream held in fh, filtered by the package mask, with
 * an optional UTC stamp before longer formats. The mask, the stream and the stamp switch are
 * atomics, so ActivatePackage, DeactivatePackage and SetOutput can change them while other threads
 * may be logging.
 */
#include "output/Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};
std::atomic<bool> Log::timestamped{false};
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

namespace {
// Short texts (bare newlines, separators) are continuations and get no stamp.
constexpr size_t kMinStampedFormatLength = 10;

void write_timestamp() {
    char stamp[128];
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr) return;
    size_t n = strftime(stamp, sizeof stamp, Log::TIMESTAMP_FORMAT, &utc);
    fwrite(stamp, 1, n, stdout);
    fwrite(Log::SEPARATOR, 1, strlen(Log::SEPARATOR), stdout);
}
}  // namespace

void Log::log(unsigned package, const char* format, ...) {
    // Package 0 always passes; any other package needs one bit in common with the mask. With mask
    // 0x100, DEBUG_Network_SR (0x200) is dropped and DEBUG_Network passes.
    if (package != 0 && (package & package_bitmask.load()) == 0) return;
    if (format == nullptr) return;
    if (timestamped.load() && strlen(format) > kMinStampedFormatLength) write_timestamp();

    char text[MAX_TEXT + 1];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the full length, not what fit: a 3000-character text gives 3000, of which
    // only 2047 were stored.
    size_t written = static_cast<size_t>(length) > MAX_TEXT ? MAX_TEXT : static_cast<size_t>(length);

    FILE* out = fh.load();
    if (out != nullptr) fwrite(text, 1, written, out);
}

void Log::SetOutput(FILE* stream) { fh.store(stream); }

void Log::ActivatePackage(unsigned bits) { package_bitmask.fetch_or(bits); }

void Log::DeactivatePackage(unsigned bits) { package_bitmask.fetch_and(~bits); }
