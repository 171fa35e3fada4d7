// Arbitrary datagrams through both halves of a link. The input is a run of
// records {op, length lo, length hi, bytes...}: each record is one received
// datagram. op bit 0 = the owner's buffer is empty (force), bit 1 = drop it
// instead of storing (loss), bits 2..7 move the tick counter (jitter bins).
// Every datagram that comes out of the input packetizer, and the raw input
// itself, goes through the datagram walk, the sequencing rules and every
// payload and audio reader; messages are also read from exact-size copies so
// that an over-read past a message is caught, not only one past the buffer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/quavel.h"
#include "protocol/codec.h"
#include "protocol/input_packetizer.h"
#include "protocol/link.h"
#include "protocol/output_packetizer.h"
#include "protocol/protocol.h"

namespace {

constexpr size_t DGRAM = 2048;
constexpr int MAX_DRAIN = 600;  // more get() calls than this for one datagram is a hang

struct state {
  std::unique_ptr<quavel_input_packetizer> in{new quavel_input_packetizer};
  quavel_output_packetizer out;
  quavel_socket_address nowhere = quavel_socket_address::make(AF_INET, 0);
  int queued = 0;
  state() { in->reset(); }
};

volatile float sink;

void read_all(const uint8_t *msg) {
  static float left[QUAVEL_MAX_PKT], right[QUAVEL_MAX_PKT / 2];
  uint8_t mix, index, order[15], reply[QUAVEL_MSG_AREA];
  size_t n;
  const uint8_t *bytes;
  if (getFaderValue(msg, mix, index, left, n)) {
    if (n > QUAVEL_FADER_VALUES_MAX) abort();
    for (size_t i = 0; i < n; i++) sink = left[i];
  }
  if (getFaderData(msg, mix, index, bytes, n)) {
    if (bytes + n > msg + quavel_msg_bytes(msg)) abort();
    for (size_t i = 0; i < n; i++) sink = bytes[i];
  }
  if (getRawData(msg, bytes, n)) {
    if (bytes + n > msg + quavel_msg_bytes(msg)) abort();
    for (size_t i = 0; i < n; i++) sink = bytes[i];
  }
  if (getPortOrder(msg, order)) {
    for (uint8_t o : order)
      if (o >= 15) abort();
  }
  const size_t num = quavel_get_audio(msg, left, right);
  for (size_t i = 0; i < num; i++) {
    if (!(left[i] >= -1.05f && left[i] <= 1.05f)) abort();
  }
  sink = quavel_ping_flags(msg);
  quavel_make_ping_reply(reply, msg, 2);
}

// A message read again from a heap copy of exactly its own size.
void read_exact(const uint8_t *msg) {
  const size_t bytes = quavel_msg_bytes(msg);
  if (bytes < 4) return;
  std::vector<uint8_t> copy(msg, msg + bytes);
  read_all(copy.data());
}

void handle(state &s, const uint8_t *dgram) {
  quavel_link_receive(
      s.out, dgram,
      [](const uint8_t *msg) {
        read_all(msg);
        read_exact(msg);
      },
      [&](const uint8_t *msg) {
        read_all(msg);
        read_exact(msg);
        // Echo some accepted messages back through the reliable queue.
        if (s.queued < 8 && quavel_msg_bytes(msg) <= QUAVEL_MAX_PKT) {
          auto *node = new quavel_message_node;
          memcpy(node->data, msg, quavel_msg_bytes(msg));
          s.out.queue.append(node);
          s.queued++;
        }
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  state s;
  quavel_ticks = 0;

  // The whole input as one datagram and as one message.
  {
    uint8_t dgram[DGRAM] = {};
    memcpy(dgram, data, size < DGRAM ? size : DGRAM);
    handle(s, dgram);
    if (size >= 4 && size_t(data[0]) * 4 <= size) read_exact(data);
  }

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    size_t len = size_t(data[pos + 1]) | (size_t(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    if (len > DGRAM) len = DGRAM;
    uint8_t dgram[DGRAM] = {};
    memcpy(dgram, data + pos, len);
    pos += len;

    quavel_ticks = uint16_t(quavel_ticks + (op >> 2));
    if (!(op & 2)) s.in->store(dgram);
    int calls = 0;
    while (const uint8_t *slot = s.in->get(op & 1)) {
      if (++calls > MAX_DRAIN) abort();
      handle(s, slot);
    }
    if (s.in->read_pos >= 255 || s.in->jitter > 31) abort();
    // The owner's tick: a silence message, then the send.
    const uint8_t silence[4] = {1, QUAVEL_TYPE_AUDIO_SILENCE, QUAVEL_SAMPLES_PER_PKT, 0};
    s.out.append(silence, sizeof(silence));
    s.out.send(s.nowhere);
    if (s.out.current_len > QUAVEL_DGRAM_BODY || s.out.parity_len > QUAVEL_DGRAM_BODY || s.out.pkt_seq == 255)
      abort();
    if (s.out.queue.empty()) s.queued = 0;
  }
  return 0;
}
