#include "protocol/output_packetizer.h"

#include <cstring>

#include "core/quavel.h"

namespace {

// Data datagrams between repetitions of an unacknowledged sequenced message.
constexpr uint16_t REPEAT_EVERY = 64;
// pending_count values whose passing raises the watchdog and the time-out.
constexpr uint16_t WATCHDOG_AT = 999;
constexpr uint16_t TIMEOUT_AT = 1999;
constexpr uint16_t NOT_COUNTING = 0xFFFF;
// Packet numbers run 0..254; 255 = 3 * 85 keeps the groups of three aligned
// across the wrap.
constexpr uint8_t PKT_SEQ_LAST = 254;
constexpr size_t ACK_BYTES = 4;

// The bytes of a buffer holding `len` message bytes after the sequence byte
// that can be non-zero, in whole 16-byte blocks: both buffers are zero beyond
// their length, so XOR-ing and clearing only this much gives the same result
// as doing all 2048 bytes, at a fraction of the memory traffic.
inline size_t used_blocks(size_t len) { return (1 + len + 15) & ~size_t(15); }

// The parity is the XOR of the datagrams as zero-extended 2048-byte buffers,
// taken 16 bytes at a time.
void xor_into(uint8_t *dst, const uint8_t *src, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    uint64_t a[2], b[2];
    memcpy(a, dst + i, 16);
    memcpy(b, src + i, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    memcpy(dst + i, a, 16);
  }
}

}  // namespace

quavel_message_node::quavel_message_node() { memset(data, 0, sizeof(data)); }

void quavel_message_queue::append(quavel_message_node *node) {
  node->next = nullptr;
  node->prev = last;
  if (last)
    last->next = node;
  else
    first = node;
  last = node;
}

bool quavel_message_queue::append_unique(quavel_message_node *node) {
  if (find_type(node->type())) return false;
  append(node);
  return true;
}

bool quavel_message_queue::replace_or_append(quavel_message_node *node) {
  quavel_message_node *queued = find_type(node->type());
  if (queued) {
    memcpy(queued->data, node->data, sizeof(queued->data));
    return false;
  }
  append(node);
  return true;
}

quavel_message_node *quavel_message_queue::find_type(uint8_t type) const {
  for (quavel_message_node *n = first; n; n = n->next) {
    if (n->type() == type) return n;
  }
  return nullptr;
}

quavel_message_node *quavel_message_queue::take_first() {
  quavel_message_node *node = first;
  if (!node) return nullptr;
  first = node->next;
  if (first)
    first->prev = nullptr;
  else
    last = nullptr;
  node->next = node->prev = nullptr;
  return node;
}

void quavel_message_queue::clear() {
  while (quavel_message_node *node = take_first()) delete node;
}

quavel_output_packetizer::quavel_output_packetizer() { reset(); }

quavel_output_packetizer::~quavel_output_packetizer() {
  queue.clear();
  delete pending;
}

void quavel_output_packetizer::reset() {
  queue.clear();
  delete pending;
  pending = nullptr;
  pending_start = 0;
  round_trip = 0;
  pending_count = NOT_COUNTING;
  seq_tx = 0;
  seq_rx = 0;
  pkt_seq = 0;
  for (uint8_t i = 0; i < 15; i++) port_order[i] = i;
  ack_needed = false;
  current_len = 0;
  parity_len = 0;
  memset(current, 0, sizeof(current));
  memset(parity, 0, sizeof(parity));
}

bool quavel_output_packetizer::append(const uint8_t *msg, size_t n) {
  if (QUAVEL_DGRAM_BODY - current_len < n) return false;
  memcpy(current + 1 + current_len, msg, n);
  current_len += n;
  return true;
}

void quavel_output_packetizer::acknowledge() {
  // Only an outstanding message gives a round trip: later acknowledgements of
  // the same number would otherwise measure time since it was sent.
  if (!pending) return;
  delete pending;
  pending = nullptr;
  round_trip = uint16_t(quavel_ticks.load(std::memory_order_relaxed) - pending_start);
}

void quavel_output_packetizer::send(const quavel_socket_address &address) {
  if (pkt_seq % 3 == 2) {
    // Parity datagram: nothing of this tick goes into it; current waits for
    // the next data datagram and the reliable channel does not advance.
    parity[0] = pkt_seq;
    if (address.valid()) address.sendto(parity, parity_len + 1);
    memset(parity, 0, used_blocks(parity_len));
    parity_len = 0;
  } else {
    if (!pending && !queue.empty()) {
      pending = queue.take_first();
      pending->data[2] = seq_tx;
      pending->data[3] = seq_rx;
      pending_start = quavel_ticks.load(std::memory_order_relaxed);
      seq_tx++;
      // One that does not fit now still counts as sent and goes out at its
      // first repetition.
      if (append(pending->data, quavel_msg_bytes(pending->data))) ack_needed = false;
      pending_count = 1;
    } else {
      if (pending && pending_count % REPEAT_EVERY == 0) {
        pending->data[3] = seq_rx;
        if (append(pending->data, quavel_msg_bytes(pending->data))) ack_needed = false;
      }
      if (pending_count != NOT_COUNTING) {
        const uint16_t old = pending_count++;
        if (old == WATCHDOG_AT)
          emit pendingWatchdog();
        else if (old == TIMEOUT_AT)
          emit pendingTimeout();
      }
    }
    if (ack_needed && QUAVEL_DGRAM_BODY - current_len >= ACK_BYTES) {
      const uint8_t ack[ACK_BYTES] = {1, QUAVEL_TYPE_ACK, 0, seq_rx};
      append(ack, sizeof(ack));
      ack_needed = false;
    }
    current[0] = pkt_seq;
    if (address.valid()) address.sendto(current, current_len + 1);
    const size_t used = used_blocks(current_len);
    xor_into(parity, current, used);
    memset(current, 0, used);
    if (current_len > parity_len) parity_len = current_len;
    current_len = 0;
  }
  pkt_seq = pkt_seq == PKT_SEQ_LAST ? 0 : uint8_t(pkt_seq + 1);
}
