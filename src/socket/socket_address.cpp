// Socket address operations. Every operation knows only AF_INET and AF_INET6;
// anything else means a corrupted address and ends the process.

#include "socket/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "core/quavel.h"

namespace {

constexpr socklen_t QUAVEL_SOCKADDR_V4_LEN = sizeof(struct sockaddr_in);   // 16
constexpr socklen_t QUAVEL_SOCKADDR_V6_LEN = sizeof(struct sockaddr_in6);  // 28

// Length of a socket address of `family`; an unknown family is an internal
// error reported under the name of the operation that met it.
socklen_t family_length(int family, const char *operation, int line) {
  switch (family) {
    case AF_INET:
      return QUAVEL_SOCKADDR_V4_LEN;
    case AF_INET6:
      return QUAVEL_SOCKADDR_V6_LEN;
    default:
      quavel_assert_fail(operation, __FILE__, line, "0");
  }
}

}  // namespace

quavel_socket_address quavel_socket_address::make(int family, uint16_t port) {
  quavel_socket_address a;
  memset(&a.addr, 0, sizeof(a.addr));
  a.addr.sa.sa_family = static_cast<sa_family_t>(family);
  // sin_port and sin6_port share the same offset.
  a.addr.v4.sin_port = htons(port);
  a.fd = -1;
  return a;
}

uint16_t quavel_socket_address::port() const { return ntohs(addr.v4.sin_port); }

socklen_t quavel_socket_address::length() const { return family_length(family(), __func__, __LINE__); }

int quavel_socket_address::socket(int buffer_size) {
  QUAVEL_ASSERT(fd < 0);
  family_length(family(), __func__, __LINE__);

  // Not inherited by programs this process starts.
  const int s = ::socket(family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return s;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  fd = s;
  return s;
}

int quavel_socket_address::bind() {
  const socklen_t len = family_length(family(), __func__, __LINE__);
  if (family() == AF_INET6) {
    // IPv4 traffic must arrive on the IPv4 socket only, never as a mapped
    // address on the IPv6 one.
    const int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  return ::bind(fd, &addr.sa, len);
}

ssize_t quavel_socket_address::recvfrom(uint8_t *buffer, size_t size) {
  QUAVEL_ASSERT(valid());
  family_length(family(), __func__, __LINE__);
  socklen_t len = sizeof(addr);
  return ::recvfrom(fd, buffer, size, 0, &addr.sa, &len);
}

void quavel_socket_address::sendto(const uint8_t *bytes, size_t length) const {
  if (fd < 0) return;
  const socklen_t len = family_length(family(), __func__, __LINE__);
  // Datagrams are fire and forget: a lost one is recovered by the link layer.
  (void)::sendto(fd, bytes, length, 0, &addr.sa, len);
}

void quavel_socket_address::incrementPort() {
  family_length(family(), __func__, __LINE__);
  addr.v4.sin_port = htons(static_cast<uint16_t>(ntohs(addr.v4.sin_port) + 1));
}

bool quavel_socket_address::compare(const quavel_socket_address &other) const {
  if (family() != other.family()) return false;
  switch (family()) {
    case AF_INET:
      return addr.v4.sin_port == other.addr.v4.sin_port &&
             memcmp(&addr.v4.sin_addr, &other.addr.v4.sin_addr, sizeof(addr.v4.sin_addr)) == 0;
    case AF_INET6:
      // Flow information and scope are deliberately left out.
      return addr.v6.sin6_port == other.addr.v6.sin6_port &&
             memcmp(&addr.v6.sin6_addr, &other.addr.v6.sin6_addr, sizeof(addr.v6.sin6_addr)) == 0;
    default:
      quavel_assert_fail(__func__, __FILE__, __LINE__, "0");
  }
}

bool resolve(const quavel_socket_address &entry, const char *host, const char *port,
             quavel_socket_address &out) {
  if (entry.fd < 0) return false;
  const socklen_t len = family_length(entry.family(), __func__, __LINE__);

  struct addrinfo hints {};
  hints.ai_family = entry.family();
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) return false;

  out = entry;
  memcpy(&out.addr, res->ai_addr, res->ai_addrlen < len ? res->ai_addrlen : len);
  freeaddrinfo(res);
  return true;
}
