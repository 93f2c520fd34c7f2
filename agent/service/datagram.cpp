// Receiving and replying with the local address through IP_PKTINFO (see datagram.h).
#include "agent/service/datagram.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

int locate_want_local_address (ACE_SOCK_Dgram &socket)
{
  int on = 1;
  return socket.set_option (IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

ssize_t locate_receive_from (ACE_SOCK_Dgram &socket, char *buffer, std::size_t size,
                             ACE_INET_Addr &peer, in_addr &local)
{
  sockaddr_in from {};
  iovec io {buffer, size};
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (in_pktinfo))];
  msghdr message {};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  local.s_addr = htonl (INADDR_ANY);
  // MSG_TRUNC: the length of the whole datagram, so that an overlong one is known as such.
  ssize_t const n = ::recvmsg (socket.get_handle (), &message, MSG_TRUNC);
  if (n < 0)
    return -1;
  peer.set (&from, static_cast<int> (message.msg_namelen));
  for (cmsghdr *c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      {
        in_pktinfo info;
        std::memcpy (&info, CMSG_DATA (c), sizeof info);
        // ipi_spec_dst is the local address the datagram arrived for: the address asked for
        // a unicast request, and the receiving interface's address for a broadcast.
        local = info.ipi_spec_dst;
      }
  return n;
}

ssize_t locate_send_from (ACE_SOCK_Dgram &socket, const char *bytes, std::size_t length,
                          const ACE_INET_Addr &peer, const in_addr &local)
{
  if (local.s_addr == htonl (INADDR_ANY))
    return socket.send (bytes, length, peer, 0);

  iovec io {const_cast<char *> (bytes), length};
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (in_pktinfo))] = {};
  msghdr message {};
  message.msg_name = peer.get_addr ();
  message.msg_namelen = static_cast<socklen_t> (peer.get_size ());
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR (&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN (sizeof (in_pktinfo));
  in_pktinfo info {};
  info.ipi_spec_dst = local;  // the source address; the route picks the interface
  std::memcpy (CMSG_DATA (c), &info, sizeof info);
  return ::sendmsg (socket.get_handle (), &message, 0);
}
