/*
 * Runs a packet-log procedure on a worker thread: create opens the path for unbuffered appending,
 * returning null on bad arguments or file errors; enable's thread calls the procedure with the
 * file until disable clears running_, and the destructor disables before closing.
 */
#include "device/internal/PacketLogger.h"

#include <system_error>

namespace Tessaro::Corvel {

std::unique_ptr<PacketLogger> PacketLogger::create(const char* path, Procedure procedure) {
    if (path == nullptr || !procedure) return nullptr;
    cvFile* file = cvFile_Open(path, cvFileMode_Append);
    if (file == nullptr) return nullptr;
    if (cvFile_SetUnbuffered(file) != cvErrNone) {
        cvFile_Close(&file);
        return nullptr;
    }
    return std::unique_ptr<PacketLogger>(new PacketLogger(file, std::move(procedure)));
}

PacketLogger::~PacketLogger() {
    disable();
    cvFile_Close(&file_);
}

cvErr PacketLogger::enable() {
    // A second enable while the thread is joinable succeeds without starting another.
    if (thread_.joinable()) return cvErrNone;
    running_ = true;
    try {
        thread_ = std::thread([this] {
            while (running_) procedure_(file_);
        });
    } catch (const std::system_error&) {
        running_ = false;
        return cvErrResource;
    }
    return cvErrNone;
}

void PacketLogger::disable() {
    running_ = false;
    // The join is skipped when disable runs on the logger thread itself, since a thread cannot
    // join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace Tessaro::Corvel
