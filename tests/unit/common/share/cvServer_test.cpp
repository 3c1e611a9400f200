// A sharing server in front of an emulated USB device: clients in this and
// another process each get their own replies, route packets from clients never
// reach the device, an unanswered request, a vanished client or malformed
// frames cost only their sender, multi-packet writes reach the device whole,
// streamed values reach every streaming client, and a local peer is served
// only when its user could open the device node itself.
// ctest-labels: threaded
#include "common/share/cvServer.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/link/cvLink.h"
#include "common/packet/cvPacket.h"
#include "support/child_process.h"
#include "support/usb_emulator.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);
constexpr uint32_t kSerial = 0x5EA11D01;
constexpr uint8_t kModule = 4;
constexpr uint8_t kModel = 0x2A;
constexpr uint8_t kSilent = 0xEE;  // the device never answers this command
constexpr const char* kChildPortVariable = "CVSERVER_TEST_CHILD_PORT";
constexpr const char* kChildUserVariable = "CVSERVER_TEST_CHILD_USER";
constexpr uid_t kNobody = 65534;
// Exit statuses of the other user's peer.
constexpr int kAnswered = 0;
constexpr int kUnanswered = 3;
const Bytes kPeerRequest{kModule, 2, 0x30, 0x7E};

// Answers like a device: sync with its address, the model query with its
// model, nothing for route packets, the silent command or the continued parts
// of a multi-packet write; everything else is echoed.
Bytes DeviceAnswer(const Bytes& packet) {
    if (packet.size() >= 5 && packet[0] == kModule && packet[2] == 0x03 && packet[3] == 0x48 &&
        packet[4] == 0x20)
        return {kModule, 4, 0x03, 0x48, 0x20, kModel};
    if (packet.size() >= 3 && packet[2] == kSilent) return {};
    if (packet.size() == 30 && (packet.back() & 0x80) != 0) return {};
    return usbemu::ScriptedAnswer(kModule, packet);
}

usbemu::EmulatedDevice& Device() {
    static usbemu::EmulatedDevice* device = [] {
        usbemu::DeviceSpec spec;
        spec.serialNumber = kSerial;
        spec.moduleAddress = kModule;
        auto* added = &usbemu::UsbEmulator::instance().add(spec);
        added->setResponder(DeviceAnswer);
        return added;
    }();
    return *device;
}

cvPacket* Packet(uint8_t address, const Bytes& data) {
    return cvPacket_CreateWithData(address, uint8_t(data.size()), data.data());
}

void Put(cvLinkHandle link, uint8_t address, const Bytes& data) {
    cvPacket* packet = Packet(address, data);
    ASSERT_EQ(cvLink_PutPacket(link, packet), cvErrNone);
    cvPacket_Destroy(&packet);
}

// The next packet's data (address first), or empty after timeoutMs.
Bytes Await(cvLinkHandle link, uint32_t timeoutMs) {
    cvPacket* packet = cvLink_AwaitPacket(link, timeoutMs);
    if (packet == nullptr) return {};
    Bytes bytes{packet->address};
    bytes.insert(bytes.end(), packet->data, packet->data + packet->dataSize);
    cvPacket_Destroy(&packet);
    return bytes;
}

int Count(const Bytes& wire, const Bytes& what) {
    int n = 0;
    for (size_t i = 0; i + what.size() <= wire.size(); ++i)
        if (std::equal(what.begin(), what.end(), wire.begin() + i)) ++n;
    return n;
}

// Sends count tagged requests and checks each reply is the echo of its own.
int ExchangeTagged(cvLinkHandle link, uint8_t tag, int count) {
    int good = 0;
    for (int i = 0; i < count; ++i) {
        const Bytes data{0x30, tag, uint8_t(i)};
        cvPacket* packet = Packet(kModule, data);
        cvLink_PutPacket(link, packet);
        cvPacket_Destroy(&packet);
        Bytes expected{kModule};
        expected.insert(expected.end(), data.begin(), data.end());
        if (Await(link, 3000) == expected) ++good;
    }
    return good;
}

// The client half of the two-process test, run in a child process.
TEST(ServerChild, DISABLED_TaggedRequests) {
    const char* port = getenv(kChildPortVariable);
    if (port == nullptr) GTEST_SKIP();
    cvLinkHandle link = cvLink_CreateClient(htonl(INADDR_LOOPBACK), uint32_t(atoi(port)), 0);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(ExchangeTagged(link, 0xC2, 40), 40);
    cvLink_Destroy(&link);
}

// A plain ZeroMQ peer of another user, run in a child process: it takes the
// user before its first ZeroMQ use, sends one request and exits with
// kAnswered or kUnanswered.
TEST(ServerChild, DISABLED_OtherUsersPeer) {
    const char* port = getenv(kChildPortVariable);
    const char* user = getenv(kChildUserVariable);
    if (port == nullptr || user == nullptr) GTEST_SKIP();
    const gid_t group = gid_t(atoi(user));
    ASSERT_EQ(setgroups(1, &group), 0);
    ASSERT_EQ(setgid(group), 0);
    ASSERT_EQ(setuid(uid_t(atoi(user))), 0);
    zsock_t* peer = zsock_new(ZMQ_DEALER);
    ASSERT_NE(peer, nullptr);
    zsock_set_linger(peer, 0);
    ASSERT_EQ(zsock_connect(peer, "tcp://127.0.0.1:%s", port), 0);
    zmq_send(zsock_resolve(peer), kPeerRequest.data(), kPeerRequest.size(), 0);
    zsock_set_rcvtimeo(peer, 2500);
    zframe_t* answer = zframe_recv(peer);
    const bool answered = answer != nullptr;
    zframe_destroy(&answer);
    zsock_destroy(&peer);
    exit(answered ? kAnswered : kUnanswered);
}

TEST(ServerSetUp, FailureLeavesASharedLinkUnserved) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    usbemu::EmulatedDevice& device = Device();
    // The model query comes back echoed, which is no model answer.
    device.setResponder([](const Bytes& packet) { return usbemu::ScriptedAnswer(kModule, packet); });
    cvLinkHandle direct = cvLink_CreateUSB(kSerial);
    ASSERT_NE(direct, 0u);
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(cvLink_CreateServer(kSerial, &port, &interface, true), 0u);
    // No server is left on the link: it is shared directly again and works.
    cvLinkHandle again = cvLink_CreateUSB(kSerial);
    EXPECT_EQ(again, direct);
    while (cvPacket* stale = cvLink_GetPacket(direct)) cvPacket_Destroy(&stale);
    Put(direct, kModule, {0x30, 0x01});
    EXPECT_EQ(Await(direct, 2000), (Bytes{kModule, 0x30, 0x01}));
    cvLink_Destroy(&again);
    cvLink_Destroy(&direct);
    device.setResponder(DeviceAnswer);
}

// A served device for one test; its client link is the first user.
class Served : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
        Device();
        client_ = cvLink_CreateServer(kSerial, &port_, &interface_, true);
        ASSERT_NE(client_, 0u);
        ASSERT_NE(port_, 0u);
        EXPECT_EQ(interface_, htonl(INADDR_LOOPBACK));
    }
    void TearDown() override {
        if (client_ != 0) cvLink_Destroy(&client_);
    }
    cvLinkHandle Other() { return cvLink_CreateClient(htonl(INADDR_LOOPBACK), port_, 0); }

    cvLinkHandle client_ = 0;
    uint16_t port_ = 0;
    uint32_t interface_ = 0;
};

TEST_F(Served, TwoProcessesEachGetTheirOwnReplies) {
    std::string exe(4096, '\0');
    exe.resize(size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", exe.data(), exe.size()))));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildPortVariable) + "=" + std::to_string(port_));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ServerChild.DISABLED_TaggedRequests";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    const int mine = ExchangeTagged(client_, 0xC1, 40);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            status = childproc::terminate(child, std::chrono::seconds(2));
            FAIL() << "the client process did not finish";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(mine, 40);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client process failed: " << status;
}

// With a key pair configured the server speaks CURVE: a client whose public
// key is in the clients' directory is served, a client with another key or
// without CURVE gets no answer and the device sees nothing of it. The
// serving process's own client link speaks with the server's keys.
TEST(ServerCurve, OnlyClientsWithAnAllowedKeyAreServed) {
    if (!kEmulated) GTEST_SKIP() << "no emulated USB bus: " << gWhyNotEmulated;
    Device();
    char dirTemplate[] = "/tmp/cvServerCurve.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate, clients = dir + "/clients";
    ASSERT_EQ(mkdir(clients.c_str(), 0700), 0);
    zcert_t* serverCert = zcert_new();
    zcert_t* allowed = zcert_new();
    zcert_t* stranger = zcert_new();
    ASSERT_TRUE(serverCert != nullptr && allowed != nullptr && stranger != nullptr);
    const std::string serverFile = dir + "/server.cert";
    ASSERT_EQ(zcert_save(serverCert, serverFile.c_str()), 0);
    ASSERT_EQ(zcert_save_public(allowed, (clients + "/allowed.cert").c_str()), 0);

    uint16_t port = 0;
    uint32_t interface = 0;
    // A certificate without its secret half is no key pair: no server.
    const std::string publicOnly = clients + "/allowed.cert";
    EXPECT_EQ(cvLink_CreateServerWithKeys(kSerial, &port, &interface, true, publicOnly.c_str(), clients.c_str()),
              0u);
    EXPECT_EQ(cvStream_SetClientKeys(htonl(INADDR_LOOPBACK), 1, "too short", serverFile.c_str()), cvErrParam);
    cvLinkHandle own =
        cvLink_CreateServerWithKeys(kSerial, &port, &interface, true, serverFile.c_str(), clients.c_str());
    ASSERT_NE(own, 0u);
    EXPECT_EQ(ExchangeTagged(own, 0xC5, 2), 2);

    struct Case {
        const char* name;
        zcert_t* cert;  // null: no CURVE
        bool answered;
    };
    const Case cases[] = {
        {"allowed key", allowed, true},
        {"unknown key", stranger, false},
        {"no CURVE", nullptr, false},
    };
    for (const Case& c : cases) {
        Device().clearObservations();
        zsock_t* peer = zsock_new(ZMQ_DEALER);
        ASSERT_NE(peer, nullptr);
        zsock_set_linger(peer, 0);
        if (c.cert != nullptr) {
            zcert_apply(c.cert, peer);
            zsock_set_curve_serverkey(peer, zcert_public_txt(serverCert));
        }
        ASSERT_EQ(zsock_connect(peer, "tcp://127.0.0.1:%u", unsigned(port)), 0);
        zmq_send(zsock_resolve(peer), kPeerRequest.data(), kPeerRequest.size(), 0);
        zsock_set_rcvtimeo(peer, 2500);
        zframe_t* answer = zframe_recv(peer);
        EXPECT_EQ(answer != nullptr, c.answered) << c.name;
        zframe_destroy(&answer);
        zsock_destroy(&peer);
        EXPECT_EQ(Count(Device().outBytes(), kPeerRequest), c.answered ? 1 : 0) << c.name;
    }
    EXPECT_EQ(ExchangeTagged(own, 0xC6, 2), 2);
    cvLink_Destroy(&own);

    zcert_destroy(&serverCert);
    zcert_destroy(&allowed);
    zcert_destroy(&stranger);
    for (const std::string& file : {clients + "/allowed.cert", serverFile, serverFile + "_secret"})
        unlink(file.c_str());
    rmdir(clients.c_str());
    rmdir(dir.c_str());
}

// Runs DISABLED_OtherUsersPeer as uid against port; its exit status.
int RunOtherUsersPeer(uint16_t port, uid_t uid) {
    std::string exe(4096, '\0');
    exe.resize(size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", exe.data(), exe.size()))));
    childproc::Launch how;
    how.program = exe;
    how.arguments = {"--gtest_filter=ServerChild.DISABLED_OtherUsersPeer", "--gtest_also_run_disabled_tests"};
    how.environment = {std::string(kChildPortVariable) + "=" + std::to_string(port),
                       std::string(kChildUserVariable) + "=" + std::to_string(uid)};
    how.out = childproc::Stream::Null;
    how.dieWithParent = true;
    const childproc::Child child = childproc::launch(how);
    return childproc::reap(child.pid, std::chrono::seconds(30));
}

// Sharing gives a user of this machine no more than the device node does: a
// peer whose user may not open the node gets no answer and the device sees
// nothing of it.
TEST_F(Served, LocalPeerIsServedOnlyWhenItsUserCouldOpenTheNode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    struct Case {
        const char* name;
        unsigned nodeMode;
        int peerExit;
    };
    const Case cases[] = {
        {"node not writable by others", 0664, kUnanswered},
        {"node open to everyone", 0666, kAnswered},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Device().setNodeMode(c.nodeMode)) << c.name;
        Device().clearObservations();
        EXPECT_EQ(RunOtherUsersPeer(port_, kNobody), c.peerExit) << c.name;
        EXPECT_EQ(Count(Device().outBytes(), kPeerRequest), c.peerExit == kAnswered ? 1 : 0) << c.name;
        // The serving process's own client is served either way.
        EXPECT_EQ(ExchangeTagged(client_, 0xB1, 2), 2) << c.name;
    }
    Device().setNodeMode(0664);
}

TEST_F(Served, RoutePacketsStayAwayAndSilenceCostsOnlyItsSender) {
    cvLinkHandle other = Other();
    ASSERT_NE(other, 0u);
    Device().clearObservations();

    Put(client_, 0xAF, {0x01});
    Put(client_, kModule, {kSilent, 0x01});
    Put(other, kModule, {0x30, 0x55});
    // The other client's request waits behind the silent one, then is answered.
    EXPECT_EQ(Await(other, 4000), (Bytes{kModule, 0x30, 0x55}));
    EXPECT_EQ(Await(client_, 200), Bytes{});
    const Bytes wire = Device().outBytes();
    EXPECT_EQ(Count(wire, {0xAF, 0x01, 0x01}), 0);
    EXPECT_EQ(Count(wire, {kModule, 0x02, kSilent, 0x01}), 1);

    // A client that leaves in the middle of its request, and a peer that
    // sends malformed frames and messages, disturb no one.
    cvLinkHandle leaving = Other();
    ASSERT_NE(leaving, 0u);
    Put(leaving, kModule, {0x30, 0x66});
    cvLink_Destroy(&leaving);
    // It names itself with the longest identity a peer may have.
    zsock_t* raw = zsock_new(ZMQ_DEALER);
    ASSERT_NE(raw, nullptr);
    const std::string identity(255, 'i');
    zsock_set_identity(raw, identity.c_str());
    ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", unsigned(port_)), 0);
    const Bytes tooLong(31, 4), wrongLength{kModule, 5, 0x30};
    zmq_send(zsock_resolve(raw), tooLong.data(), tooLong.size(), 0);
    zmq_send(zsock_resolve(raw), wrongLength.data(), wrongLength.size(), 0);
    zmq_send(zsock_resolve(raw), "\x04", 1, ZMQ_SNDMORE);
    zmq_send(zsock_resolve(raw), "\x04\x01\x30", 3, 0);
    zmq_send(zsock_resolve(raw), "", 0, 0);
    // Continued payload packets outside a multi-packet write: nobody awaits
    // their answer, and the device echoes the 27-byte one all the same.
    Bytes stray27(29, 0x27), stray28(30, 0x28);
    stray27[0] = stray28[0] = kModule;
    stray27[1] = 27;
    stray28[1] = 28;
    stray27.back() = 0x80;
    stray28.back() = 0x85;
    zmq_send(zsock_resolve(raw), stray27.data(), stray27.size(), 0);
    zmq_send(zsock_resolve(raw), stray28.data(), stray28.size(), 0);
    // A request from the same peer is served after them and gets its own echo.
    const Bytes request{kModule, 2, 0x30, 0x77};
    zmq_send(zsock_resolve(raw), request.data(), request.size(), 0);
    zsock_set_rcvtimeo(raw, 3000);
    zframe_t* answer = zframe_recv(raw);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Bytes(zframe_data(answer), zframe_data(answer) + zframe_size(answer)), request);
    zframe_destroy(&answer);

    // Both go on working afterwards.
    EXPECT_EQ(ExchangeTagged(client_, 0xA1, 3), 3);
    EXPECT_EQ(ExchangeTagged(other, 0xA2, 3), 3);
    zsock_destroy(&raw);
    cvLink_Destroy(&other);
}

TEST_F(Served, MultiPacketWriteReachesTheDeviceWholeWithOneReply) {
    Bytes first(28, 0x11), second(28, 0x22);
    first[0] = second[0] = 0x30;
    first.back() = 0x80;   // sequence 0, more follows
    second.back() = 0x81;  // sequence 1, more follows
    const Bytes last{0x30, 0x33, 0x33, 0x02};
    Device().clearObservations();
    Put(client_, kModule, first);
    Put(client_, kModule, second);
    Put(client_, kModule, last);

    Bytes reply{kModule};
    reply.insert(reply.end(), last.begin(), last.end());
    EXPECT_EQ(Await(client_, 3000), reply);
    EXPECT_EQ(Await(client_, 300), Bytes{});

    Bytes whole;
    for (const Bytes* part : std::vector<const Bytes*>{&first, &second, &last}) {
        whole.push_back(kModule);
        whole.push_back(uint8_t(part->size()));
        whole.insert(whole.end(), part->begin(), part->end());
    }
    EXPECT_EQ(Count(Device().outBytes(), whole), 1);
}

TEST_F(Served, EveryStreamingClientGetsEveryBatch) {
    // One client is a client link, the other a plain dealer that sees frames.
    zsock_t* raw = zsock_new(ZMQ_DEALER);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", unsigned(port_)), 0);
    zsock_set_rcvtimeo(raw, 3000);
    auto receive = [&] {
        zframe_t* frame = zframe_recv(raw);
        if (frame == nullptr) return Bytes{};
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    };
    const Bytes enable{kModule, 7, 0x5D, 0x81, 0, 0, 0, 0, 1};
    Put(client_, kModule, Bytes(enable.begin() + 2, enable.end()));
    EXPECT_EQ(Await(client_, 3000), (Bytes{kModule, 0x5D, 0x81, 0, 0, 0, 0, 1}));
    zmq_send(zsock_resolve(raw), enable.data(), enable.size(), 0);
    EXPECT_EQ(receive(), enable);

    // Two batches, each ended by a heartbeat.
    Bytes fromDevice, batches[2];
    for (uint8_t i = 0; i < 6; ++i) {
        const Bytes stream{kModule, 5, 0x10, 0x00, 0x40, i, uint8_t(i * 3)};
        fromDevice.insert(fromDevice.end(), stream.begin(), stream.end());
        batches[i / 3].insert(batches[i / 3].end(), stream.begin(), stream.end());
        if (i == 2 || i == 5) fromDevice.insert(fromDevice.end(), {kModule, 2, 0x00, 0x00});
    }
    Device().sendToHost(fromDevice);
    for (uint8_t i = 0; i < 6; ++i)
        EXPECT_EQ(Await(client_, 3000), (Bytes{kModule, 0x10, 0x00, 0x40, i, uint8_t(i * 3)}));
    // Each batch is one frame: its packets' wire bytes one after another.
    EXPECT_EQ(receive(), batches[0]);
    EXPECT_EQ(receive(), batches[1]);
    zsock_destroy(&raw);
}

TEST_F(Served, LastClientLeavesWhileTheDeviceIsSilent) {
    cvLinkHandle again = cvLink_CreateClient(0, 0, client_);  // a second use of the same link
    ASSERT_EQ(again, client_);
    cvLink_Destroy(&again);
    Put(client_, kModule, {kSilent, 0x02});
    // The request worker is now waiting on the device when the last client
    // goes, and the USB link and the server with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cvLink_Destroy(&client_);
    // The device is free again.
    cvLinkHandle direct = cvLink_CreateUSB(kSerial);
    EXPECT_NE(direct, 0u);
    cvLink_Destroy(&direct);
}

}  // namespace
