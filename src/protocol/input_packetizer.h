#pragma once
// The receiving half of a link: 255 slots by packet number, delivery in order,
// rebuild of one lost data datagram per group of three from its parity, silence
// in place of a datagram that is given up, arrival jitter and port scores.
// Guarded by the owning peer's lock. Plain data: zeroing the object resets it.

#include <cstddef>
#include <cstdint>

struct quavel_input_packetizer {
  float arrival_bins[32];
  uint16_t arrival_count;
  uint16_t jitter;  // ticks (ms)
  uint64_t recovered;
  uint64_t damaged;
  uint8_t datagram_slots[255][2048];  // by packet number ("slots" is a Qt keyword)
  int32_t scores[15];
  uint8_t received[255];
  uint8_t read_pos;

  void reset();
  // datagram is a 2048-byte buffer (received bytes then zeros).
  void store(const uint8_t *datagram);
  // Next datagram in order, or nullptr. force: the owner's audio buffer is empty,
  // so a datagram that cannot be found or rebuilt is replaced by silence.
  // The pointer stays valid until the next store or get.
  const uint8_t *get(bool force);
};
