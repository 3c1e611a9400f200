// The thread that moves a link's packet-log records into a text file while
// enabled. The procedure paces itself (it sleeps when there is nothing to
// write) and returns promptly, so disabling can join the thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/base/cvErrors.h"
#include "common/base/cvFile.h"

namespace Tessaro::Corvel {

class PacketLogger {
  public:
    using Procedure = std::function<void(cvFile* file)>;

    // Null when the file cannot be opened for appending.
    static std::unique_ptr<PacketLogger> create(const char* path, Procedure procedure);
    ~PacketLogger();
    PacketLogger(const PacketLogger&) = delete;
    PacketLogger& operator=(const PacketLogger&) = delete;

    // Starts the thread (nothing when it runs); cvErrResource when it cannot.
    cvErr enable();
    // Stops and joins the thread.
    void disable();

  private:
    PacketLogger(cvFile* file, Procedure procedure) : file_(file), procedure_(std::move(procedure)) {}

    cvFile* file_;
    Procedure procedure_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace Tessaro::Corvel
