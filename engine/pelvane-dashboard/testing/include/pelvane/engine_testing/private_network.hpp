#pragma once
// A network namespace for this test process, and listening sockets in it.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi::test_network {

// A veth pair with 10.213.9.1 on one end; 10.213.9.2 never answers and every other address is
// unreachable, so no probe leaves the machine. Needs root.
inline bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link add pvprobe0 type veth peer name pvprobe1 && "
                     "ip addr add 10.213.9.1/24 dev pvprobe0 && ip link set pvprobe0 up && ip link set pvprobe1 up") == 0;
}

// A listening IPv4 socket at the address, or -1.
inline int listen_on(const transport::SocketAddress& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.ip.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace pelvane::ffi::test_network
