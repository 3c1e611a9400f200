// Two private network namespaces joined by a veth pair, for tests that send
// multicast, broadcast or beacons: nothing they send can reach the machine's
// own interfaces. The host side (10.77.0.1/24) plays the machine running the
// updater; the peer side (10.77.0.2/24) plays the devices and remote servers.
// Two namespaces are needed because a single one drops its own multicast as
// martian. Code runs inside a namespace on a thread that entered it; threads
// it starts stay there.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace netns {

inline constexpr const char* kHostAddress = "10.77.0.1";
inline constexpr const char* kPeerAddress = "10.77.0.2";

enum class Side { Host, Peer };

// A thread running inside one namespace; joined on destruction.
class NamespaceThread {
  public:
    NamespaceThread() = default;
    NamespaceThread(NamespaceThread&&) = default;
    NamespaceThread& operator=(NamespaceThread&&) = default;
    ~NamespaceThread() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    friend class NamespacePair;
    std::thread thread_;
};

class NamespacePair {
  public:
    // Null, with the reason, when the namespaces cannot be made (no
    // privileges, no `ip` tool, no veth support).
    static std::unique_ptr<NamespacePair> create(std::string& reason);
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Runs fn to completion on a new thread inside that side's namespace.
    // False, without running fn, when the thread cannot enter it.
    bool run(Side side, const std::function<void()>& fn);

    // Starts fn on a thread inside that side's namespace and returns once the
    // thread is in; false (fn not run) when it cannot enter.
    bool start(Side side, std::function<void()> fn, NamespaceThread& thread);

    // Runs the `ip` tool with these arguments inside that side's namespace;
    // true when it exits with status 0.
    bool ip(Side side, const std::initializer_list<std::string>& arguments);

    // The namespace's descriptor, owned by the pair (for setns in a child
    // process; duplicate it to keep it beyond the pair's life).
    int fd(Side side) const { return side == Side::Host ? hostFd_ : peerFd_; }

  private:
    NamespacePair() = default;
    // Bounded wait until the link is running inside that namespace.
    bool waitRunning(Side side, const char* link);

    int hostFd_ = -1;
    int peerFd_ = -1;
};

}  // namespace netns

// Makes `net` (a std::unique_ptr<netns::NamespacePair>) or skips the test with
// the reason.
#define NETNS_PAIR_OR_SKIP(net)                            \
    std::string net##_reason;                              \
    auto net = netns::NamespacePair::create(net##_reason); \
    if (!net) GTEST_SKIP() << "network namespaces unavailable: " << net##_reason
