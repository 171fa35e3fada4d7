#pragma once
// A deliberately plain TCP client for the stream tests: blocking POSIX calls
// with explicit time limits, so a test can also misbehave (stop reading, send
// junk, send nothing) the way a broken media player would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <cstdint>

namespace http_test {

// Connects to 127.0.0.1:port; -1 on failure. rcvbuf > 0 shrinks the receive
// buffer (set before connecting so the window is small from the start).
inline int connect_to(uint16_t port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const QByteArray &bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

struct read_result {
  QByteArray bytes;
  bool closed = false;  // the peer ended the connection (EOF or reset)
  qint64 elapsed_ms = 0;
};

// Reads until `want` bytes arrived (0 = until the peer closes) or timeout_ms.
inline read_result read_some(int fd, qsizetype want, int timeout_ms) {
  read_result r;
  QElapsedTimer timer;
  timer.start();
  char buffer[65536];
  while (want == 0 || r.bytes.size() < want) {
    const int left = timeout_ms - static_cast<int>(timer.elapsed());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    size_t chunk = sizeof(buffer);
    if (want > 0 && static_cast<size_t>(want - r.bytes.size()) < chunk)
      chunk = static_cast<size_t>(want - r.bytes.size());
    const ssize_t n = recv(fd, buffer, chunk, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buffer, n);
  }
  r.elapsed_ms = timer.elapsed();
  return r;
}

// Reads the response head up to and including the empty line.
inline QByteArray read_head(int fd, int timeout_ms) {
  QByteArray head;
  QElapsedTimer timer;
  timer.start();
  while (!head.endsWith("\r\n\r\n") && timer.elapsed() < timeout_ms) {
    read_result r = read_some(fd, 1, timeout_ms - static_cast<int>(timer.elapsed()));
    if (r.bytes.isEmpty()) break;
    head += r.bytes;
  }
  return head;
}

// One complete exchange: request in, everything until close out.
inline read_result fetch(uint16_t port, const QByteArray &request, int timeout_ms = 5000) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, request);
  read_result r = read_some(fd, 0, timeout_ms);
  close(fd);
  return r;
}

inline int32_t le32(const QByteArray &bytes, qsizetype at) {
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.constData() + at);
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24);
}

// The stream's fixed WAV header as a player sees it.
inline QByteArray wav_header() {
  return QByteArray::fromHex(
      "52494646"
      "00000000"
      "57415645"
      "666d7420"
      "14000000"
      "0100"
      "0200"
      "80bb0000"
      "00dc0500"
      "0800"
      "2000"
      "00000000"
      "64617461"
      "00f0ff7f");
}

}  // namespace http_test
