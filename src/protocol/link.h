#pragma once
// The receive side of a link's reliable channel, shared by server slots and the
// client: walks a delivered datagram, applies the acknowledgement and sequence
// rules and hands each message to the owner. Owner's lock held.

#include "protocol/output_packetizer.h"
#include "protocol/protocol.h"

// unsequenced(msg): types 1..62 (audio, reserved, MIDI, silence).
// sequenced(msg): a type 64..255 message accepted in sequence (an acknowledgement
// is then owed); repeats and out-of-order messages are dropped here.
template <typename Unsequenced, typename Sequenced>
void quavel_link_receive(quavel_output_packetizer &out, const uint8_t *dgram, Unsequenced &&unsequenced,
                         Sequenced &&sequenced) {
  if (dgram[1] == 0 || dgram[2] == 0) return;
  quavel_walk_messages(dgram, [&](const uint8_t *msg) {
    const uint8_t type = msg[1];
    if (type == QUAVEL_TYPE_ACK) {
      if (msg[3] == out.seq_tx) out.acknowledge();
    } else if (!quavel_type_is_sequenced(type)) {
      unsequenced(msg);
    } else {
      if (msg[3] == out.seq_tx) out.acknowledge();
      if (msg[2] == out.seq_rx) {
        out.seq_rx++;
        out.ack_needed = true;
        sequenced(msg);
      }
    }
  });
}
