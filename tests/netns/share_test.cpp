// Link-sharing servers found by discovery inside private namespaces: on this
// machine by the port scan (answered only once the model is known) and used by
// another process, and on the network by beacons; and a module that opens an
// emulated USB device with sharing on, used at once by a module in another
// process that finds it by discovery.
// ctest-labels: threaded slow
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/cvDiscovery.h"
#include "common/link/cvLink.h"
#include "common/share/cvServer.h"
#include "device/Module.h"
#include "support/child_process.h"
#include "support/link_peer.h"
#include "support/netns.h"
#include "support/usb_emulator.h"

extern char** environ;

namespace {

using netns::Side;

constexpr uint8_t kModule = 4;
constexpr const char* kChildNamespaceVariable = "SHARE_TEST_NETNS_FD";
constexpr uint32_t kUsbSerial = 0x5EA1C0DE;

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

usbemu::EmulatedDevice& UsbDevice() {
    static usbemu::EmulatedDevice& device = usbemu::AddDeviceWithModel(kUsbSerial, kModule);
    return device;
}
// One namespace pair for every test here: ZeroMQ's I/O threads, which make
// its connections, stay in the namespace where the process first used it.
std::string gNetReason;
netns::NamespacePair* SharedPair() {
    static std::unique_ptr<netns::NamespacePair> pair = netns::NamespacePair::create(gNetReason);
    return pair.get();
}
#define SHARED_PAIR_OR_SKIP(net)              \
    netns::NamespacePair* net = SharedPair(); \
    if (net == nullptr) GTEST_SKIP() << "network namespaces unavailable: " << gNetReason

uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

bool collect(const linkSpec* spec, bool* success, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *success = true;
    return true;
}

// True when a TCP connection to the server in spec can be made from the
// calling thread's namespace. (A client link could not show it from this
// process: ZeroMQ connects from its I/O threads, which stay in the namespace
// where the process first used it.)
bool Reachable(const linkSpec& spec) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = spec.ipAddress;
    address.sin_port = htons(spec.ipPort);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// What a peer written from the wire format alone gets from a local-mode
// server: the request BA DC CD AB to 224.0.0.7:9850 (or to another address's
// port 9850) over loop-back, the answer on 9950. Empty when none came within a
// second.
std::vector<uint8_t> ProbeLocalResponder(const char* to = "224.0.0.7") {
    std::vector<uint8_t> answer;
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9950);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = ipv4("224.0.0.7");
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    const timeval wait{1, 0};
    if (rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
        setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 &&
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
        setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(9850);
        group.sin_addr.s_addr = ipv4(to);
        const uint8_t request[] = {0xBA, 0xDC, 0xCD, 0xAB};
        if (sendto(tx, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) ==
            ssize_t(sizeof request)) {
            answer.resize(512);
            const ssize_t n = recv(rx, answer.data(), answer.size(), 0);
            answer.resize(n > 0 ? size_t(n) : 0);
        }
    }
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
    return answer;
}

// The other process: enters the namespace before its first ZeroMQ use (so
// its I/O threads live there too), finds the server by the port scan and
// gets an echo through a client link.
TEST(ShareDiscoveryChild, DISABLED_FindsAndUses) {
    const char* fd = getenv(kChildNamespaceVariable);
    if (fd == nullptr) GTEST_SKIP();
    ASSERT_EQ(setns(atoi(fd), CLONE_NEWNET), 0);
    std::vector<linkSpec> found;
    cvDiscovery_Enumerate_SkylanModules(collect, &found, 0);
    ASSERT_EQ(found.size(), 1u);
    cvLinkHandle client = cvLink_CreateClient(found[0].ipAddress, found[0].ipPort, 0);
    ASSERT_NE(client, 0u);
    const uint8_t data[] = {0x30, 0x77};
    cvPacket* packet = cvPacket_CreateWithData(kModule, sizeof data, data);
    cvLink_PutPacket(client, packet);
    cvPacket_Destroy(&packet);
    cvPacket* reply = cvLink_AwaitPacket(client, 3000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->dataSize, 2);
    EXPECT_EQ(reply->data[1], 0x77);
    cvPacket_Destroy(&reply);
    cvLink_Destroy(&client);
}

// The other process's module: finds the served USB device by the port scan
// and echoes through it.
TEST(ShareModuleChild, DISABLED_FindsTheServedDevice) {
    const char* fd = getenv(kChildNamespaceVariable);
    if (fd == nullptr) GTEST_SKIP();
    ASSERT_EQ(setns(atoi(fd), CLONE_NEWNET), 0);
    Tessaro::Corvel::Module module(2);
    Tessaro::Corvel::SkylanConfig config;
    config.fallback = false;
    ASSERT_EQ(module.setConfig(config), cvErrNone);
    ASSERT_EQ(module.connect(linkTypeSkylanClient, kUsbSerial), cvErrNone);
    EXPECT_EQ(module.getModuleAddress(), kModule);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(module.debug(data, sizeof data), cvErrNone);
}

// Runs a test above in a new process inside the namespace; its exit status.
int RunChild(int namespaceFd, const char* test = "ShareDiscoveryChild.DISABLED_FindsAndUses") {
    const int inherited = dup(namespaceFd);  // without close-on-exec
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildNamespaceVariable) + "=" + std::to_string(inherited));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = std::string("--gtest_filter=") + test,
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data());
    close(inherited);
    if (spawned != 0) return -1;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return childproc::terminate(pid, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A device link (a scripted peer) with a server started on that side.
struct ServedPeer {
    linkpeer::LinkPeer peer;
    cvLinkHandle link = 0;
    cvServer* server = nullptr;

    explicit ServedPeer(cvStream** stream) : peer(linkpeer::LinkPeer::Options{}, stream) {}
    ~ServedPeer() {
        cvServer_Destroy(&server);
        cvLink_Destroy(&link);
    }
    void start(netns::NamespacePair& net, Side side, uint32_t interface, bool localOnly, cvStream* stream) {
        ASSERT_TRUE(net.run(side, [&] {
            link = cvLink_Create(stream);
            server = cvServer_Create(link, interface, localOnly);
            if (server != nullptr && cvServer_Start(server) != cvErrNone) cvServer_Destroy(&server);
        }));
        ASSERT_NE(server, nullptr);
    }
};

TEST(ShareDiscovery, LocalServerAnswersOnlyOnceItsModelIsKnown) {
    SHARED_PAIR_OR_SKIP(net);
    cvStream* stream = nullptr;
    ServedPeer served(&stream);
    served.start(*net, Side::Host, 0, true, stream);

    std::vector<linkSpec> before, after;
    std::vector<uint8_t> raw;
    ASSERT_TRUE(net->run(Side::Host, [&] {
        cvDiscovery_Enumerate_SkylanModules(collect, &before, 0);
        cvServer_SetModel(served.server, 0x21);
        cvDiscovery_Enumerate_SkylanModules(collect, &after, 0);
        raw = ProbeLocalResponder();
        // The responder hears the discovery group on loop-back only: a request
        // sent to one of the machine's addresses is not its business, and the
        // port stays free on them.
        for (const char* address : {"127.0.0.1", netns::kHostAddress}) {
            EXPECT_TRUE(ProbeLocalResponder(address).empty()) << address;
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(9850);
            at.sin_addr.s_addr = ipv4(address);
            EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << address;
            close(fd);
        }
    }));
    EXPECT_TRUE(before.empty());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, uint32_t(linkTypeSkylanClient));
    EXPECT_EQ(after[0].model, 0x21u);
    EXPECT_EQ(after[0].ipAddress, htonl(INADDR_LOOPBACK));
    uint16_t port = 0;
    cvServer_GetPort(served.server, &port);
    EXPECT_EQ(after[0].ipPort, port);
    // Byte for byte: type 4, the link's identifier as serial number, the
    // model, 127.0.0.1 first octet first, the port low byte first, else 0.
    std::vector<uint8_t> expected(128, 0);
    expected[0] = 4;
    std::fill(expected.begin() + 4, expected.begin() + 8, 0xFF);
    expected[20] = 0x21;
    expected[24] = 127;
    expected[27] = 1;
    expected[28] = uint8_t(port);
    expected[29] = uint8_t(port >> 8);
    EXPECT_EQ(raw, expected);
    EXPECT_EQ(RunChild(net->fd(Side::Host)), 0);
}

TEST(ShareModules, ServedUsbDeviceIsUsedByAModuleInAnotherProcess) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    SHARED_PAIR_OR_SKIP(net);
    UsbDevice();                        // nothing here looked at USB before
    Tessaro::Corvel::Module module(2);  // sharing on by default
    cvErr rc = cvErrUnknown;
    ASSERT_TRUE(net->run(Side::Host, [&] { rc = module.connect(linkTypeUSB, kUsbSerial); }));
    ASSERT_EQ(rc, cvErrNone);
    EXPECT_EQ(module.getModuleAddress(), kModule);
    Tessaro::Corvel::SkylanConfig config;
    module.getConfig(&config);
    EXPECT_NE(config.assignedPort, 0);
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));

    // Both use the device at the same time.
    int child = -1;
    std::thread other(
        [&] { child = RunChild(net->fd(Side::Host), "ShareModuleChild.DISABLED_FindsTheServedDevice"); });
    const uint8_t data[] = {9, 8, 7};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(module.debug(data, sizeof data), cvErrNone);
    other.join();
    EXPECT_EQ(child, 0);
}

TEST(ShareDiscovery, BeaconServerIsFoundAndReachableFromAnotherMachine) {
    SHARED_PAIR_OR_SKIP(net);
    cvStream* stream = nullptr;
    ServedPeer served(&stream);
    served.start(*net, Side::Host, ipv4(netns::kHostAddress), false, stream);
    uint32_t address = 0;
    cvServer_GetInterface(served.server, &address);
    EXPECT_EQ(address, ipv4(netns::kHostAddress));

    std::vector<linkSpec> unknown, found;
    bool used = false;
    ASSERT_TRUE(net->run(Side::Peer, [&] {
        cvDiscovery_Enumerate_SkylanModules(collect, &unknown, ipv4(netns::kPeerAddress));
        cvServer_SetModel(served.server, 0x22);
        cvDiscovery_Enumerate_SkylanModules(collect, &found, ipv4(netns::kPeerAddress));
        if (found.size() == 1) used = Reachable(found[0]);
    }));
    EXPECT_TRUE(unknown.empty());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].model, 0x22u);
    EXPECT_EQ(found[0].ipAddress, ipv4(netns::kHostAddress));
    EXPECT_TRUE(used);
}

}  // namespace
