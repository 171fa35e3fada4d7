#pragma once
// A path to a remote UDP endpoint: the remote socket address together with the
// descriptor of the local socket that reaches it. Plain data, copied by value.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct quavel_socket_address {
  // Native Linux layout: family in the first two bytes, no length byte;
  // sizeof(sockaddr_in6) is the 28 bytes every peer keeps.
  union {
    struct sockaddr sa;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
  } addr;
  int32_t fd;  // local socket, -1 = none

  // An unbound, socketless entry of the given family and port (host order).
  static quavel_socket_address make(int family, uint16_t port);

  int family() const { return addr.sa.sa_family; }
  uint16_t port() const;  // host order
  bool valid() const { return fd >= 0; }

  // Every operation below except make/family/port/valid knows AF_INET and
  // AF_INET6 only; any other family is an internal error that ends the process.
  // compare() returns false for differing families before looking at them, so
  // a cleared address (family 0) compares unequal to any real one.
  int socket(int buffer_size);  // precondition fd < 0; close-on-exec; returns fd or negative
  int bind();                   // this entry's address (the wildcard as made by make()); 0 or -1
  ssize_t recvfrom(uint8_t *buffer, size_t size);          // source goes into this entry
  void sendto(const uint8_t *bytes, size_t length) const;  // no-op without a socket; result ignored
  void incrementPort();
  bool compare(const quavel_socket_address &other) const;  // family, port, address
  socklen_t length() const;                                // 16 for AF_INET, 28 for AF_INET6
};
static_assert(sizeof(((quavel_socket_address *)nullptr)->addr) == 28, "socket address must be 28 bytes");

// Looks up host and port for entry's family; on success out = entry with the
// resolved socket address. Fails when entry has no socket.
bool resolve(const quavel_socket_address &entry, const char *host, const char *port,
             quavel_socket_address &out);
