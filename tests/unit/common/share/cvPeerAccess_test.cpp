// Who a local-only server serves: the node permission rule, the owner of a
// loopback peer's socket read from /proc/net/tcp text, and the same found
// for a real loopback connection.
#include "common/share/internal/cvPeerAccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Checks how a local-only server decides whom to serve. Fake stat records of a character node
// owned by kSeat and kPlugdev test MayOpen's permission rule. Sample /proc/net/tcp and tcp6 text
// tests SocketOwner, which finds the uid on the line whose local end is the peer's endpoint and
// whose remote end is the server. A real loopback connection then checks LoopbackPeerUser and
// PeerMayUseDevice against this process's effective user.
struct stat Node(uid_t owner, gid_t group, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_gid = group;
    // S_IFCHR makes the record look like a device node's, and mode adds only the permission bits
    // under test.
    st.st_mode = S_IFCHR | mode;
    return st;
}

TEST(PeerAccess, MayOpenFollowsOwnerGroupAndOthersBits) {
    constexpr uid_t kSeat = 1000, kOther = 1001;
    constexpr gid_t kPlugdev = 46, kUsers = 100;
    struct Case {
        const char* name;
        uid_t uid;
        std::vector<gid_t> groups;
        mode_t mode;
        bool allowed;
    };
    // Each case's groups are all the groups the user holds, primary included; only the mode varies
    // between cases. Read access alone is refused: for kOther in kPlugdev with 0640 the group bits
    // are 4, read without write, so the case expects false.
    const std::vector<Case> cases = {
        {"root, node closed to all", 0, {0}, 0000, true},
        {"owner, rw", kSeat, {kUsers}, 0600, true},
        {"owner, read only", kSeat, {kUsers}, 0400, false},
        // The owner's bits decide for the owner even when the group's grant more.
        {"owner, no owner bits, group rw", kSeat, {kPlugdev}, 0060, false},
        {"supplementary group, rw", kOther, {kUsers, kPlugdev}, 0660, true},
        {"primary group, rw", kOther, {kPlugdev}, 0660, true},
        {"group, read only", kOther, {kPlugdev}, 0640, false},
        {"member of the group, others rw only", kOther, {kPlugdev}, 0606, false},
        {"not in the group", kOther, {kUsers}, 0660, false},
        {"others rw", kOther, {kUsers}, 0666, true},
        {"others read only", kOther, {kUsers}, 0664, false},
        {"unknown user, no groups", kOther, {}, 0660, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cvshare::MayOpen(c.uid, c.groups, Node(kSeat, kPlugdev, c.mode)), c.allowed) << c.name;
}

sockaddr_in Endpoint(const char* address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    // inet_pton already stores the address in network byte order, while the port needs htons to
    // match.
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    endpoint.sin_port = htons(port);
    return endpoint;
}

TEST(PeerAccess, SocketOwnerIsReadFromTheLineOfThePeersEnd) {
    // Server 127.0.0.1:40000 (9C40), peers at 127.0.0.1:50000 (C350) and
    // 127.0.0.2:50001 (C351), as a little-endian machine prints them.
    if (htonl(1) == 1) GTEST_SKIP() << "the fixture is a little-endian machine's";
    // Row 1 is the server's own end of the peer's connection and carries uid 0. Row 2 is the
    // peer's end with uid 65534, so the expected 65534 shows the match is made on the peer's local
    // address.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1\n"
        "   1: 0100007F:9C40 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 102 1\n"
        "   2: 0100007F:C350 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534        0 103 1\n"
        "   3: 0200007F:C351 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 104 1\n"
        "garbage\n";
    // The peer here is an IPv6 socket whose addresses are IPv4-mapped, so the IPv4 server's peer
    // is found in tcp6 text too.
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:9C40 01 "
        "00000000:00000000 00:00000000 00000000   999        0 105 1\n";
    const sockaddr_in server = Endpoint("127.0.0.1", 40000);
    struct Case {
        const char* name;
        // A reference is enough because tcp and tcp6 outlive the cases vector.
        const std::string& text;
        sockaddr_in peer;
        std::optional<uid_t> owner;
    };
    const std::vector<Case> cases = {
        {"peer of another user", tcp, Endpoint("127.0.0.1", 50000), 65534},
        {"peer on another loopback address", tcp, Endpoint("127.0.0.2", 50001), 1000},
        {"IPv6 socket to the IPv4 server", tcp6, Endpoint("127.0.0.1", 50002), 999},
        {"no such socket", tcp, Endpoint("127.0.0.1", 50003), std::nullopt},
        // The server's own end of the connection is not the peer's.
        {"server's end only", tcp, Endpoint("127.0.0.1", 40000), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cvshare::SocketOwner(c.text, c.peer, server), c.owner) << c.name;
}

TEST(PeerAccess, RealLoopbackPeerIsThisProcesssUser) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the kernel pick a free port; getsockname reads it back into address so connect
    // reaches the listener.
    sockaddr_in address = Endpoint("127.0.0.1", 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // accepted is the server's end, and its peer is client, a socket of this same process.
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(cvshare::LoopbackPeerUser(accepted), geteuid());
    // This process's user may, whatever the node; a descriptor that is no
    // connection is refused.
    EXPECT_TRUE(cvshare::PeerMayUseDevice(accepted, ""));
    // A listening socket has no peer, so it is refused even for a node anyone may open.
    EXPECT_FALSE(cvshare::PeerMayUseDevice(listener, "/dev/null"));
    close(accepted);
    close(client);
    close(listener);
}

}  // namespace
