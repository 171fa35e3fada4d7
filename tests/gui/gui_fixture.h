#pragma once
// A client peer that counts as connected: entry 0 of its address table holds a
// real loopback UDP socket, so queue_message keeps what the mixer hands it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "peer/client_peer.h"
#include "protocol/protocol.h"

inline void quavel_gui_resources() { Q_INIT_RESOURCE(quavel); }

struct gui_client_fixture {
  int fd = -1;

  gui_client_fixture() {
    quavel_client = new quavel_client_peer;
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // any free port: nothing is sent in these tests
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    quavel_client->address[0].addr.v4 = a;
    quavel_client->address[0].fd = fd;
  }
  ~gui_client_fixture() {
    delete quavel_client;
    quavel_client = nullptr;
    if (fd >= 0) ::close(fd);
  }

  // Removes and frees every queued request.
  void clear() {
    QMutexLocker locker(&quavel_client->lock);
    quavel_client->output_pkt.queue.clear();
  }
  int queued() {
    QMutexLocker locker(&quavel_client->lock);
    int n = 0;
    for (quavel_message_node *m = quavel_client->output_pkt.queue.first; m != nullptr; m = m->next) n++;
    return n;
  }
  // Copy of the queued request of a type; false if none.
  bool take(uint8_t type, uint8_t *out) {
    QMutexLocker locker(&quavel_client->lock);
    const quavel_message_node *m = quavel_client->output_pkt.queue.find_type(type);
    if (m == nullptr) return false;
    memcpy(out, m->data, QUAVEL_MSG_AREA);
    return true;
  }
};
