// The command port: plain-text UDP commands from scripts on this machine. One
// datagram is one command, and nothing is ever answered. The control thread
// owns its receive buffer; the peers' queues are touched only under their lock.

#include "socket/cli.h"

#include <pthread.h>

#include <QByteArray>
#include <QString>
#include <cstdio>

#include "core/quavel.h"
#include "peer/client_peer.h"
#include "peer/server.h"
#include "platform/platform.h"
#include "protocol/output_packetizer.h"
#include "protocol/protocol.h"

quavel_socket_address quavel_cli_socket{{}, -1};

namespace {

#define QUAVEL_CLI_BUFFER 2048  // largest command datagram read
#define QUAVEL_CLI_SOCKET_BUFFER 16384
#define QUAVEL_CLI_LYRICS_MAX 128  // characters of lyrics text after the prefix

const char LYRICS_PREFIX[] = "set lyrics.text=";
const char KICK_PREFIX[] = "kick=";

char cli_port_text[8];

void *cli_thread(void *) {
  quavel_cli_receive();
  return nullptr;
}

void process_lyrics(const QString &text) {
  const qsizetype prefix = sizeof(LYRICS_PREFIX) - 1;
  const QByteArray temp = text.left(prefix + QUAVEL_CLI_LYRICS_MAX).toUtf8();
  QUAVEL_ASSERT(temp.length() >= 16);
  const auto *bytes = reinterpret_cast<const uint8_t *>(temp.constData()) + prefix;
  const size_t n = static_cast<size_t>(temp.length() - prefix);

  if (quavel_max_peers > 0) {
    quavel_server_lyrics(bytes, n);
    return;
  }
  if (quavel_client == nullptr) return;
  QMutexLocker locker(&quavel_client->lock);
  if (!quavel_client->connected()) return;
  auto *node = new quavel_message_node();
  setRawData(node->data, QUAVEL_TYPE_LYRICS_REQUEST, bytes, n, 0);
  quavel_client->append_message_locked(node);
}

void process_kick(const QString &text) {
  // toInt gives 0 for anything that is not a base-10 number inside 32 bits.
  const int n = text.mid(sizeof(KICK_PREFIX) - 1).toInt();
  if (quavel_max_peers > 0) quavel_server_kick(n);
}

}  // namespace

void quavel_cli_init(uint16_t port) {
  if (port == 0) return;
  quavel_cli_socket = quavel_socket_address::make(AF_INET, port);
  pthread_t thread;
  const int ret = pthread_create(&thread, nullptr, cli_thread, nullptr);
  QUAVEL_ASSERT(ret == 0);
  pthread_detach(thread);
}

void quavel_cli_receive() {
  quavel_raise_thread_priority();
  if (quavel_cli_socket.socket(QUAVEL_CLI_SOCKET_BUFFER) < 0) {
    quavel_warn("Cannot allocate UDP socket for command line interface");
    return;
  }
  snprintf(cli_port_text, sizeof(cli_port_text), "%u", unsigned(quavel_cli_socket.port()));
  quavel_socket_address bound;
  if (!quavel_cli_socket.valid() || !resolve(quavel_cli_socket, "127.0.0.1", cli_port_text, bound)) {
    quavel_warn("Cannot resolve 127.0.0.1");
    return;
  }
  quavel_cli_socket = bound;
  // Bound to the resolved loopback address itself, never the wildcard: the
  // port must not be reachable from other hosts.
  if (::bind(quavel_cli_socket.fd, &quavel_cli_socket.addr.sa, quavel_cli_socket.length()) != 0) {
    quavel_warn("Cannot bind CLI to IP port %s", cli_port_text);
    return;
  }
  static uint8_t buffer[QUAVEL_CLI_BUFFER];
  quavel_socket_address source = quavel_cli_socket;
  for (;;) {
    const ssize_t n = source.recvfrom(buffer, sizeof(buffer));
    if (n > 0 && !source.compare(quavel_cli_socket))
      quavel_cli_process(source, buffer, static_cast<size_t>(n));
  }
}

void quavel_cli_process(const quavel_socket_address &source, const uint8_t *bytes, size_t length) {
  (void)source;  // only loopback senders can reach the socket at all
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(length));
  if (text.startsWith(QLatin1String(LYRICS_PREFIX)))
    process_lyrics(text);
  else if (text.startsWith(QLatin1String(KICK_PREFIX)))
    process_kick(text);
}
