// Who may use a device through a local-only server: a peer on this machine is
// served only when its user could open the device's node itself, so sharing
// grants nobody more than the node's owner, group and mode already do.
#pragma once

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvshare {

// The node a served device is opened through: the devices' kernel driver node
// when there is one (as the USB stream prefers it), else the usbfs node of the
// USB device with this serial number. Empty when neither is found.
std::string DeviceNode(uint32_t serialNumber);

// True when a process of uid, member of groups (its primary group included),
// may open a node of this owner, group and mode for reading and writing. Root
// may always; otherwise only the owner's, the group's or the others' bits
// apply, in that order, as the kernel checks them.
bool MayOpen(uid_t uid, const std::vector<gid_t>& groups, const struct stat& node);

// The groups of uid in the user database, its primary group first; empty when
// the user is unknown.
std::vector<gid_t> GroupsOf(uid_t uid);

// The owner of the socket on this machine whose local end is peer and whose
// remote end is server, found in the text of /proc/net/tcp (or tcp6, where an
// IPv4 peer shows as ::ffff:a.b.c.d). None when no such socket is listed.
std::optional<uid_t> SocketOwner(std::string_view procNetTcp, const sockaddr_in& peer, const sockaddr_in& server);

// The user of the process at the other end of a loopback TCP connection this
// process accepted on fd; none when it cannot be told.
std::optional<uid_t> LoopbackPeerUser(int fd);

// Decides for the server: may the peer on fd use the device at node (empty:
// not known)? Peers of other machines, peers whose user cannot be told and,
// when the node is not known, every user but root and this process's own are
// refused.
bool PeerMayUseDevice(int fd, const std::string& node);

}  // namespace cvshare
