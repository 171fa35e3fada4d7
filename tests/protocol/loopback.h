#pragma once
// A one-way UDP path on 127.0.0.1 between two fixed ports: the sending socket
// goes into a quavel_socket_address aimed at the receiving one, exactly as a
// peer's address table entry would be.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <cstring>

#include "socket/socket_address.h"

struct quavel_loopback {
  int tx = -1;
  int rx = -1;
  quavel_socket_address to{};

  static int bound(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int size = 1 << 21;  // room for a whole burst before the test reads it
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool open(uint16_t tx_port, uint16_t rx_port) {
    tx = bound(tx_port);
    rx = bound(rx_port);
    memset(&to, 0, sizeof(to));
    to.addr.v4.sin_family = AF_INET;
    to.addr.v4.sin_port = htons(rx_port);
    to.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.fd = tx;
    return tx >= 0 && rx >= 0;
  }

  ~quavel_loopback() {
    if (tx >= 0) ::close(tx);
    if (rx >= 0) ::close(rx);
  }

  // The next datagram as received, or a null array after timeout_ms.
  QByteArray next(int timeout_ms = 2000) {
    pollfd p{rx, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return QByteArray();
    char buf[4096];
    const ssize_t n = ::recv(rx, buf, sizeof(buf), 0);
    return n < 0 ? QByteArray() : QByteArray(buf, int(n));
  }

  // Nothing more is waiting.
  bool idle() { return next(50).isNull(); }
};

// A received datagram as the transport hands it on: zero-filled to 2048 bytes.
inline QByteArray quavel_padded(const QByteArray &d) {
  QByteArray p = d.left(2048);
  p.append(QByteArray(2048 - p.size(), '\0'));
  return p;
}
