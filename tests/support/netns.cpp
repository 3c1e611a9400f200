#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/child_process.h"

namespace netns {

namespace {

constexpr const char* kHostLink = "cvhost0";
constexpr const char* kPeerLink = "cvpeer0";
constexpr const char* kPrefixLength = "/24";

// A descriptor of a new, empty network namespace; -1 with the reason on failure.
int newNamespace(std::string& reason) {
    int fd = -1;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return;
        }
        fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) reason = std::string("open own namespace: ") + strerror(errno);
    });
    maker.join();
    return fd;
}

// True once the interface of the calling thread's namespace is running.
bool linkRunning(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
    close(fd);
    return running;
}

const char* ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return nullptr;
}

}  // namespace

std::unique_ptr<NamespacePair> NamespacePair::create(std::string& reason) {
    if (!ipTool()) {
        reason = "the ip tool (iproute2) is not installed";
        return nullptr;
    }
    std::unique_ptr<NamespacePair> pair(new NamespacePair);
    pair->hostFd_ = newNamespace(reason);
    if (pair->hostFd_ < 0) return nullptr;
    pair->peerFd_ = newNamespace(reason);
    if (pair->peerFd_ < 0) return nullptr;

    const std::string peerNamespace =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pair->peerFd_);
    const bool made =
        pair->ip(Side::Host, {"link", "set", "lo", "up"}) &&
        pair->ip(Side::Host, {"link", "add", kHostLink, "type", "veth", "peer", "name", kPeerLink}) &&
        pair->ip(Side::Host, {"link", "set", kPeerLink, "netns", peerNamespace}) &&
        pair->ip(Side::Host, {"addr", "add", std::string(kHostAddress) + kPrefixLength, "dev", kHostLink}) &&
        pair->ip(Side::Host, {"link", "set", kHostLink, "up"}) &&
        pair->ip(Side::Peer, {"link", "set", "lo", "up"}) &&
        pair->ip(Side::Peer, {"addr", "add", std::string(kPeerAddress) + kPrefixLength, "dev", kPeerLink}) &&
        pair->ip(Side::Peer, {"link", "set", kPeerLink, "up"});
    if (!made) {
        reason = "could not set up the veth pair with the ip tool";
        return nullptr;
    }
    // The kernel turns a new link on in deferred work, up to a second later
    // when other links changed just before; until then it drops what is sent.
    if (!pair->waitRunning(Side::Host, kHostLink) || !pair->waitRunning(Side::Peer, kPeerLink)) {
        reason = "the veth pair did not come up within 5 s";
        return nullptr;
    }
    return pair;
}

NamespacePair::~NamespacePair() {
    // The namespaces, and the veth pair with them, go away with the last
    // reference; threads still inside keep theirs alive until they end.
    if (hostFd_ >= 0) close(hostFd_);
    if (peerFd_ >= 0) close(peerFd_);
}

bool NamespacePair::waitRunning(Side side, const char* link) {
    bool running = false;
    const bool entered = run(side, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(running = linkRunning(link)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // The queue is attached just after the running flag is set.
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return entered && running;
}

bool NamespacePair::ip(Side side, const std::initializer_list<std::string>& arguments) {
    const char* tool = ipTool();
    if (!tool) return false;
    try {
        // Not under what a test preloads for itself (umockdev, sanitizer runtimes).
        const auto child = childproc::launch(
            {.program = tool, .arguments = arguments, .environment = {"LD_PRELOAD="}, .netnsFd = fd(side)});
        return childproc::reap(child.pid, std::chrono::seconds(10)) == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool NamespacePair::start(Side side, std::function<void()> fn, NamespaceThread& thread) {
    std::promise<bool> entered;
    std::future<bool> enteredResult = entered.get_future();
    const int namespaceFd = fd(side);
    thread.thread_ = std::thread([namespaceFd, fn = std::move(fn), entered = std::move(entered)]() mutable {
        // Never run fn outside the namespace: it may send multicast.
        const bool inside = setns(namespaceFd, CLONE_NEWNET) == 0;
        entered.set_value(inside);
        if (inside) fn();
    });
    if (enteredResult.get()) return true;
    thread.join();
    return false;
}

bool NamespacePair::run(Side side, const std::function<void()>& fn) {
    NamespaceThread thread;
    if (!start(side, fn, thread)) return false;
    thread.join();
    return true;
}

}  // namespace netns
