// Datagrams with their local address: a request is received together with the address it
// was sent to, and the reply goes out from that address, so that a host with several
// addresses answers from the one the requester asked.
#ifndef AGENT_SERVICE_DATAGRAM_H
#define AGENT_SERVICE_DATAGRAM_H

#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <netinet/in.h>

/// Asks the system to deliver each datagram's local address; 0 or -1.
int locate_want_local_address (ACE_SOCK_Dgram &socket);

/// Receives one datagram of at most `size` bytes into `buffer`, with the requester's address
/// in `peer` and the local address that received it in `local` (INADDR_ANY when the system
/// did not say). Returns the datagram's length, or -1 with errno set; a datagram longer than
/// `size` is reported by a length over `size`, its first `size` bytes received.
ssize_t locate_receive_from (ACE_SOCK_Dgram &socket, char *buffer, std::size_t size,
                             ACE_INET_Addr &peer, in_addr &local);

/// Sends `length` bytes to `peer` from the local address `local` (or as the system chooses
/// when it is INADDR_ANY); the number of bytes sent, or -1 with errno set.
ssize_t locate_send_from (ACE_SOCK_Dgram &socket, const char *bytes, std::size_t length,
                          const ACE_INET_Addr &peer, const in_addr &local);

#endif
