/*
 * Runs a server as a child process and judges from outside when it is up. start() launches it and
 * then tries to bind the ports itself, taking "address in use" as the sign that they are held. It
 * polls until each port is taken on both IPv4 and IPv6 loopback, or until the time runs out.
 * stop() kills a child not yet seen to have ended and waits up to 3 s for it.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QThread>
#include <cerrno>
#include <cstring>

#ifndef QUAVEL_BINARY
#define QUAVEL_BINARY "quavel"
#endif

bool quavel_udp_port_taken(int family, uint16_t port) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  } else {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  }
  // errno is read before close(), which may overwrite it. A bind that fails for another reason
  // counts as not taken.
  const bool taken = rc != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

QString quavel_server_process::binary() {
  // An unset and an empty variable are treated alike.
  const QByteArray env = qgetenv("QUAVEL_BINARY");
  return env.isEmpty() ? QStringLiteral(QUAVEL_BINARY) : QString::fromLocal8Bit(env);
}

bool quavel_server_process::start(uint16_t port, int peers, const QStringList &extra) {
  QStringList args = {"--server", "--peers", QString::number(peers), "--port", QString::number(port)};
  args += extra;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(binary(), args);
  if (!process.waitForStarted(5000)) return false;
  const bool multi = !extra.contains("--no-multi-port");
  // With base port 31000, multi-port probes 31000 to 31014.
  const int ports = multi ? 15 : 1;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 10000) {
    if (process.state() != QProcess::Running) return false;
    bool all = true;
    for (int k = 0; k < ports && all; k++)
      all = quavel_udp_port_taken(AF_INET, uint16_t(port + k)) &&
            quavel_udp_port_taken(AF_INET6, uint16_t(port + k));
    if (all) return true;
    QThread::msleep(10);
  }
  return false;
}

void quavel_server_process::stop() {
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(3000);
  }
}
