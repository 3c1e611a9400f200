// IPv4 UDP multicast sockets for the link-sharing discovery on the local
// machine: a sender or a receiver for one group and port, bound to one
// interface. Receivers bind without address reuse, so a second receiver on a
// port fails to bind; that is how a client finds out a server holds the port.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvMulticast cvMulticast;

// Results of cvMulticast_Send/Receive/Destroy besides the byte counts.
#define CV_MULTICAST_FAILED (-1)
#define CV_MULTICAST_NO_SOCKET (-2)
#define CV_MULTICAST_WRONG_MODE (-3)

// Receive time-out of every multicast socket, in milliseconds.
#define CV_MULTICAST_RECEIVE_TIMEOUT_MS 1000

// interfaceAddress and group are IPv4 addresses in network byte order; an
// interface of 0 means 127.0.0.1. A receiver binds to any address at port, a
// sender to the interface at an ephemeral port. Null on any failure.
cvMulticast* cvMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, bool sender);

// Sends one datagram to the group and port; the send result, or
// CV_MULTICAST_NO_SOCKET / CV_MULTICAST_WRONG_MODE (a receiver).
int cvMulticast_Send(cvMulticast* socket, const void* bytes, uint32_t length);

// Receives one datagram (waits at most CV_MULTICAST_RECEIVE_TIMEOUT_MS); its
// length, CV_MULTICAST_FAILED on failure or time-out, CV_MULTICAST_NO_SOCKET
// or CV_MULTICAST_WRONG_MODE (a sender).
int cvMulticast_Receive(cvMulticast* socket, void* buffer, uint32_t size);

// The socket's descriptor, for waiting on it with other sources; -1 for none.
int cvMulticast_GetDescriptor(const cvMulticast* socket);

// Closes and frees the socket and nulls the caller's pointer; 0, or
// CV_MULTICAST_NO_SOCKET for none.
int cvMulticast_Destroy(cvMulticast** socket);

#ifdef __cplusplus
}
#endif
