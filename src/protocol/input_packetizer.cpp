#include "protocol/input_packetizer.h"

#include <climits>
#include <cstring>

#include "core/quavel.h"
#include "protocol/protocol.h"

namespace {

constexpr int SLOTS = 255;
constexpr size_t DGRAM = 2048;
// A datagram up to this far ahead of the reader is kept; further is late.
constexpr int WINDOW = 127;
// The start search looks at groups of five slots: 51 bits cover 255 slots.
constexpr int GROUPS = 51;
constexpr int GROUP_SLOTS = 5;
constexpr uint64_t GROUP_MASK = (uint64_t(1) << GROUPS) - 1;
constexpr int BINS = 32;
constexpr float BIN_FULL = 32.0f;

inline uint8_t next_slot(int e) { return uint8_t((e + 1) % SLOTS); }

void xor_into(uint8_t *dst, const uint8_t *src) {
  for (size_t i = 0; i < DGRAM; i += 16) {
    uint64_t a[2], b[2];
    memcpy(a, dst + i, 16);
    memcpy(b, src + i, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    memcpy(dst + i, a, 16);
  }
}

// Scores only rank the ports against each other, so they stop at the int32
// limits instead of wrapping into the opposite order on a link that never
// clears them.
inline void add_score(int32_t &score, int delta) {
  const int64_t s = int64_t(score) + delta;
  score = s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : int32_t(s);
}

// A data datagram that is neither stored nor rebuildable. Without force the
// walk waits for it; with force (the owner's buffer has run dry) it is given up
// and 72 samples of silence go out in its place.
const uint8_t *give_up(quavel_input_packetizer &in, int e, bool force) {
  if (!force) return nullptr;
  in.read_pos = next_slot(e);
  in.damaged++;
  uint8_t *slot = in.datagram_slots[e];
  memset(slot, 0, DGRAM);
  slot[1] = 1;
  slot[2] = QUAVEL_TYPE_AUDIO_SILENCE;
  slot[3] = QUAVEL_SAMPLES_PER_PKT;
  slot[4] = 0;
  return slot;
}

inline uint32_t rotr32(uint32_t v, int r) { return r ? (v >> r) | (v << (32 - r)) : v; }

}  // namespace

void quavel_input_packetizer::reset() { memset(static_cast<void *>(this), 0, sizeof(*this)); }

void quavel_input_packetizer::store(const uint8_t *datagram) {
  const int s = datagram[0] == 255 ? 0 : datagram[0];

  // Arrival histogram: a steady stream lands in one bin; the spread of the
  // occupied bins is the jitter.
  const int k = uint16_t(quavel_ticks.load(std::memory_order_relaxed) - arrival_count) % BINS;
  arrival_bins[k] += 1.0f;
  arrival_count++;
  if (arrival_bins[k] >= BIN_FULL) {
    uint32_t mask = 0;
    for (int i = 0; i < BINS; i++) {
      arrival_bins[i] *= 0.5f;
      if (arrival_bins[i] >= 0.5f) mask |= uint32_t(1) << i;
    }
    uint32_t m = mask;
    for (int r = 1; r < BINS; r++) {
      const uint32_t v = rotr32(mask, r);
      if (v < m) m = v;
    }
    jitter = m < 2 ? 0 : uint16_t(31 - __builtin_clz(m));
  }

  const int d = (s - read_pos + SLOTS) % SLOTS;
  if (d < WINDOW) {
    add_score(scores[s % 15], d);
    memcpy(datagram_slots[s], datagram, DGRAM);
    received[s] = 1;
  } else {
    add_score(scores[s % 15], d - SLOTS);
  }
}

const uint8_t *quavel_input_packetizer::get(bool force) {
  uint64_t mask = 0;
  for (int g = 0; g < GROUPS; g++) {
    const uint8_t *r = received + GROUP_SLOTS * g;
    uint32_t four;
    memcpy(&four, r, sizeof(four));
    if ((four | r[4]) & 0x01010101u) mask |= uint64_t(1) << g;
  }
  if (mask == 0) return nullptr;
  mask |= uint64_t(1) << (read_pos / GROUP_SLOTS);

  // Start just after the longest run of empty groups, the oldest data: the
  // right rotation of the mask with the smallest value (smallest r on ties).
  // That rotation always begins at a set bit whose predecessor is clear (a run
  // of set bits is beaten by its own first bit, a clear bit by the next set
  // one), so only those bits are tried; a full mask has none and starts at 0.
  int start = 0;
  uint64_t best = ~uint64_t(0);
  uint64_t starts = mask & ~(((mask << 1) | (mask >> (GROUPS - 1))) & GROUP_MASK);
  while (starts) {
    const int r = __builtin_ctzll(starts);
    starts &= starts - 1;
    const uint64_t v = r ? ((mask >> r) | (mask << (GROUPS - r))) & GROUP_MASK : mask;
    if (v < best) {
      best = v;
      start = r;
    }
  }

  const int first = GROUP_SLOTS * start;
  int e = first;
  do {
    const bool behind = (e - read_pos + SLOTS) % SLOTS > WINDOW - 1;
    switch (e % 3) {
      case 2:
        // Passing the parity retires the whole group.
        if (!behind) read_pos = next_slot(e);
        received[e - 2] &= ~1;
        received[e - 1] &= ~1;
        received[e] &= ~1;
        break;
      case 0:
        if (behind) break;
        if (received[e] & 1) {
          read_pos = next_slot(e);
          return datagram_slots[e];
        }
        if (received[e + 1] & received[e + 2] & 1) {
          read_pos = next_slot(e);
          xor_into(datagram_slots[e + 2], datagram_slots[e + 1]);
          recovered++;
          return datagram_slots[e + 2];
        }
        return give_up(*this, e, force);
      case 1:
        if (behind) break;
        if (received[e] & 1) {
          read_pos = next_slot(e);
          return datagram_slots[e];
        }
        if (received[e - 1] & received[e + 1] & 1) {
          read_pos = next_slot(e);
          xor_into(datagram_slots[e + 1], datagram_slots[e - 1]);
          recovered++;
          return datagram_slots[e + 1];
        }
        return give_up(*this, e, force);
    }
    e = next_slot(e);
  } while (e != first);
  return nullptr;
}
