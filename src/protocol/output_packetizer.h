#pragma once
// The sending half of a link: numbers datagrams, carries the reliable channel
// (one outstanding sequenced message, repeated every 64 data datagrams until
// acknowledged), and turns every third datagram into the XOR parity of the two
// before it. Every field is guarded by the owning peer's lock; the signals are
// emitted on the tick thread with that lock held and delivered queued.

#include <QObject>
#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"
#include "socket/socket_address.h"

// A queued control message: two list links and the message area. Created by the
// producer, owned by the queue (and then as `pending`) until acknowledged.
struct quavel_message_node {
  quavel_message_node *next = nullptr;
  quavel_message_node *prev = nullptr;
  uint8_t data[QUAVEL_MSG_AREA];

  quavel_message_node();  // zero-filled message area
  uint8_t type() const { return data[1]; }
};

// Intrusive doubly linked list of nodes, oldest first.
struct quavel_message_queue {
  quavel_message_node *first = nullptr;
  quavel_message_node *last = nullptr;

  bool empty() const { return first == nullptr; }
  void append(quavel_message_node *node);
  // Appends unless a node of the same type is already queued; returns whether
  // it was appended (otherwise the caller still owns node).
  bool append_unique(quavel_message_node *node);
  // Copies node's message over a queued node of the same type, else appends it.
  // Returns true if node was appended (otherwise the caller still owns node).
  bool replace_or_append(quavel_message_node *node);
  quavel_message_node *find_type(uint8_t type) const;
  quavel_message_node *take_first();
  void clear();  // frees every node
};

// `current` and `parity` are zero beyond byte current_len (parity_len): write
// into `current` only through append.
class quavel_output_packetizer : public QObject {
  Q_OBJECT
 public:
  uint8_t current[2048];
  uint8_t parity[2048];
  quavel_message_queue queue;
  quavel_message_node *pending = nullptr;
  uint16_t pending_start = 0;
  uint16_t round_trip = 0;
  uint16_t pending_count = 0xFFFF;
  uint8_t seq_tx = 0;
  uint8_t seq_rx = 0;
  uint8_t pkt_seq = 0;
  uint8_t port_order[15];
  bool ack_needed = false;
  size_t current_len = 0;
  size_t parity_len = 0;

  quavel_output_packetizer();
  ~quavel_output_packetizer() override;

  void reset();
  // Copies a complete message into the current datagram if it fits; else drops it.
  bool append(const uint8_t *msg, size_t n);
  // The peer acknowledged seq_tx: frees pending and records the round trip;
  // without an outstanding message it does nothing.
  void acknowledge();
  // Completes and transmits this tick's datagram through address.
  void send(const quavel_socket_address &address);

 signals:
  void pendingWatchdog();
  void pendingTimeout();
};
