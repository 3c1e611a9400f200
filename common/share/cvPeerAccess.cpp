/*
 * Decides whether the user behind a loop-back TCP connection could open the shared USB device's
 * node itself. DeviceNode finds that node from the serial number: a character device under the
 * directory named by CV_USB_DEVICE_DIR_ENV (or /dev), else a sysfs scan for a matching serial and
 * vendor that yields a /dev/bus/usb path. LoopbackPeerUser finds the peer's user by looking up the
 * connection's two endpoints in the kernel's /proc TCP tables. PeerMayUseDevice joins the two:
 * root and the server's own effective user pass, and anyone else needs read and write permission
 * on the node through MayOpen and GroupsOf.
 */
#include "common/share/internal/cvPeerAccess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/base/cvDefs.h"
#include "common/base/cvTrace.h"
#include "common/stream/internal/cvusb.h"

namespace cvshare {

namespace {

// Ends in a slash so device entry names can be appended directly.
constexpr const char* kUsbDevices = "/sys/bus/usb/devices/";
constexpr int kMaxGroups = 1024;

// Yields an empty string when the file is missing or empty, which never equals an eight-digit
// serial.
std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) return {};
    return line;
}

// Only a character device counts; a regular file with the same name is ignored.
bool isCharacterDevice(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// How /proc/net/tcp prints an address: each 32-bit word as it lies in memory,
// in hexadecimal, and the port in host order.
std::string procAddress(const void* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; i += 4) {
        uint32_t word;
        memcpy(&word, static_cast<const uint8_t*>(bytes) + i, sizeof word);
        char part[9];
        snprintf(part, sizeof part, "%08X", word);
        text += part;
    }
    return text;
}

std::string procEndpoint(const in_addr& address, uint16_t port, bool mapped) {
    char portText[6];
    // The port is converted to host order and printed as four hex digits, e.g. 5555 becomes 15B3.
    snprintf(portText, sizeof portText, "%04X", unsigned(ntohs(port)));
    if (!mapped) return procAddress(&address, sizeof address) + ":" + portText;
    in6_addr v6{};
    v6.s6_addr[10] = 0xFF;
    v6.s6_addr[11] = 0xFF;
    memcpy(&v6.s6_addr[12], &address, sizeof address);
    return procAddress(&v6, sizeof v6) + ":" + portText;
}

// The vendor id in a USB device's descriptors as sysfs shows them (the
// device descriptor first, idVendor little-endian at offset 8); 0 when they
// cannot be read.
unsigned vendorOf(const std::string& sysfsDevice) {
    std::ifstream file(sysfsDevice + "descriptors", std::ios::binary);
    unsigned char descriptor[10];
    // A short or failed read gives 0.
    if (!file.read(reinterpret_cast<char*>(descriptor), sizeof descriptor)) return 0;
    return unsigned(descriptor[8] | (descriptor[9] << 8));
}

std::string readAll(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    return text.str();
}

}  // namespace

// The serial is matched as eight uppercase hex digits, e.g. 0x1A2B gives 00001A2B.
std::string DeviceNode(uint32_t serialNumber) {
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", serialNumber);
    const char* dir = getenv(CV_USB_DEVICE_DIR_ENV);
    // An unset or empty variable falls back to /dev.
    if (dir == nullptr || dir[0] == '\0') dir = "/dev";
    const std::string kernelNode = std::string(dir) + "/corvel." + serial;
    if (isCharacterDevice(kernelNode)) return kernelNode;

    std::string node;
    if (DIR* devices = opendir(kUsbDevices)) {
        while (dirent* entry = readdir(devices)) {
            if (entry->d_name[0] == '.') continue;
            const std::string base = std::string(kUsbDevices) + entry->d_name + "/";
            // Both the serial and the vendor must match.
            if (firstLine(base + "serial") != serial || vendorOf(base) != CV_USB_VENDOR_ID) continue;
            const int bus = atoi(firstLine(base + "busnum").c_str());
            const int address = atoi(firstLine(base + "devnum").c_str());
            // A missing busnum or devnum file reads as 0, and that entry is skipped.
            if (bus <= 0 || address <= 0) continue;
            char path[64];
            // Bus 1, device 5 gives /dev/bus/usb/001/005.
            snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, address);
            node = path;
            break;
        }
        closedir(devices);
    }
    // Empty when nothing matched or sysfs could not be opened.
    return node;
}

// Only one permission class is checked: the owner's bits when the uid owns the node, else the
// group's bits when any listed group is the node's group, else the others' bits. An owner lacking
// read or write is refused even when others have both; root always passes.
bool MayOpen(uid_t uid, const std::vector<gid_t>& groups, const struct stat& node) {
    if (uid == 0) return true;
    mode_t read = S_IROTH, write = S_IWOTH;
    if (node.st_uid == uid) {
        read = S_IRUSR;
        write = S_IWUSR;
    } else {
        for (gid_t group : groups) {
            if (group != node.st_gid) continue;
            read = S_IRGRP;
            write = S_IWGRP;
            break;
        }
    }
    return (node.st_mode & read) != 0 && (node.st_mode & write) != 0;
}

std::vector<gid_t> GroupsOf(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without a passwd entry gets an empty list, so only the others' bits can apply.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    // With too few slots getgrouplist returns -1 and reports the needed count; the list is
    // enlarged and retried once. Counts above kMaxGroups, or a second failure, leave only the
    // primary group.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        if (count <= 0 || count > kMaxGroups) return {found->pw_gid};
        groups.resize(size_t(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return {found->pw_gid};
    }
    // Trims the 64 slots to the number actually filled.
    groups.resize(size_t(count));
    return groups;
}

// Looks for the peer's own socket: its local address is the peer's endpoint and its remote address
// is the server's, and its uid column is the peer's user. The plain IPv4 form is tried first, then
// the mapped form found in tcp6 tables.
std::optional<uid_t> SocketOwner(std::string_view procNetTcp, const sockaddr_in& peer, const sockaddr_in& server) {
    for (bool mapped : {false, true}) {
        const std::string local = procEndpoint(peer.sin_addr, peer.sin_port, mapped);
        const std::string remote = procEndpoint(server.sin_addr, server.sin_port, mapped);
        std::istringstream lines{std::string(procNetTcp)};
        std::string line;
        while (std::getline(lines, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
            std::istringstream fields(line);
            std::string slot, localField, remoteField, state, queues, timer, retransmits;
            long long uid = -1;
            // The header line and any malformed line fail to parse here and are skipped.
            if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid))
                continue;
            if (localField == local && remoteField == remote && uid >= 0) return uid_t(uid);
        }
    }
    return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUser(int fd) {
    sockaddr_in peer{}, self{};
    socklen_t peerSize = sizeof peer, selfSize = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || peer.sin_family != AF_INET ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 || self.sin_family != AF_INET)
        return std::nullopt;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    // The thread's own view first: it is the network namespace the socket
    // lives in when the process moved.
    for (const char* path : {"/proc/thread-self/net/tcp", "/proc/net/tcp", "/proc/thread-self/net/tcp6",
                             "/proc/net/tcp6"}) {
        // The first table holding a matching line decides; missing tables read as empty.
        if (auto uid = SocketOwner(readAll(path), peer, self)) return uid;
    }
    return std::nullopt;
}

bool PeerMayUseDevice(int fd, const std::string& node) {
    const std::optional<uid_t> uid = LoopbackPeerUser(fd);
    if (!uid) {
        cvTrace(CV_TRACE_SERVER, "cvServer: peer's user unknown, refused\n");
        return false;
    }
    // Root and the server's own effective user pass without any node being needed.
    if (*uid == 0 || *uid == geteuid()) return true;
    struct stat st;
    // When the node is unknown, every other user is refused.
    if (node.empty() || stat(node.c_str(), &st) != 0) {
        cvTrace(CV_TRACE_SERVER, "cvServer: device node unknown, user %u refused\n", unsigned(*uid));
        return false;
    }
    const bool allowed = MayOpen(*uid, GroupsOf(*uid), st);
    if (!allowed) cvTrace(CV_TRACE_SERVER, "cvServer: user %u may not open %s, refused\n", unsigned(*uid), node.c_str());
    return allowed;
}

}  // namespace cvshare
