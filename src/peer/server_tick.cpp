// The server's 1 ms tick: receive and sum every slot, mix every listener's
// personal mix from the shared total plus its own corrections, then limit,
// packetize and send. The three phases run on the parallel runner; between
// them the tick thread alone reduces the workers' partial results. Everything
// here is sized at start-up: the only allocations are message nodes.

#include <QMutexLocker>
#include <cstring>

#include "httpd/httpd.h"
#include "peer/server.h"
#include "core/limiter.h"
#include "peer/server_peer.h"
#include "protocol/codec.h"
#include "timer/timer.h"

namespace {

constexpr uint16_t LEVEL_EVERY_MASK = 127;    // a level report every 128 ticks
constexpr uint16_t MAINTENANCE_MASK = 16383;  // each slot every 16384 ticks
constexpr size_t N = QUAVEL_SAMPLES_PER_TICK;

// One worker's partial results of the receive phase.
struct alignas(64) worker_sums {
  float left[QUAVEL_SLOT_SAMPLES];
  float right[QUAVEL_SLOT_SAMPLES];
  uint32_t fill[3];  // low, ok, high
};

worker_sums *sums = nullptr;
uint32_t workers = 0;
uint8_t midi_out[QUAVEL_MIDI_PER_DGRAM];
size_t midi_out_count = 0;
uint32_t level_block = 0;

inline bool is_mono_format(uint8_t format) {
  return format == QUAVEL_TYPE_AUDIO_8_BIT_1CH || format == QUAVEL_TYPE_AUDIO_16_BIT_1CH ||
         format == QUAVEL_TYPE_AUDIO_24_BIT_1CH || format == QUAVEL_TYPE_AUDIO_32_BIT_1CH;
}

void worker_receive(unsigned w) {
  worker_sums &acc = sums[w];
  for (uint32_t s = w; s < quavel_max_peers; s += workers) {
    quavel_server_peer &peer = server_peers[s];
    // A free slot adds nothing (its input_samples were zeroed when it was
    // freed) and gets no mix; a slot being admitted right now is served from
    // the next tick on, as if it had arrived a moment later.
    if (quavel_route_keys[s].load(std::memory_order_acquire) == 0) {
      peer.tick_active = false;
      continue;
    }
    QMutexLocker guard(&peer.lock);
    peer.audio_export(acc.fill);
    peer.tick_active = peer.active;
    for (size_t i = 0; i < N; i++) {
      acc.left[i] += peer.input_samples[0][i];
      acc.right[i] += peer.input_samples[1][i];
    }
    if (peer.midi_ring.count) quavel_midi_rings[w].drain_from(peer.midi_ring);
  }
}

// Personal mix of listener L (locked). The sources' input_samples and
// tick_active are read without their locks: the receive phase wrote them and
// the phase barrier keeps anyone from changing them until the next tick.
void audio_mix(quavel_server_peer &peer, const worker_sums &total) {
  float *out_l = peer.output_samples[0];
  float *out_r = peer.output_samples[1];
  if (!peer.active) {
    memset(peer.output_samples, 0, sizeof(peer.output_samples));
    return;
  }
  uint64_t any = 0;
  for (uint64_t word : peer.bits_map) any |= word;
  bool solo = false;
  if (any) {
    for (size_t wi = 0; wi < QUAVEL_PEERS_MAX / 64 && !solo; wi++) {
      for (uint64_t m = peer.bits_map[wi]; m; m &= m - 1) {
        const uint32_t j = uint32_t(wi * 64 + size_t(__builtin_ctzll(m)));
        if (j < quavel_max_peers && (peer.mix_bits[j] & 2)) {
          solo = true;
          break;
        }
      }
    }
  }
  if (solo) {
    memset(peer.output_samples, 0, sizeof(peer.output_samples));
  } else {
    memcpy(out_l, total.left, N * sizeof(float));
    memcpy(out_r, total.right, N * sizeof(float));
    if (!any) return;
  }
  constexpr float unit = 1.0f / 256.0f;
  for (size_t wi = 0; wi < QUAVEL_PEERS_MAX / 64; wi++) {
    for (uint64_t m = peer.bits_map[wi]; m; m &= m - 1) {
      const uint32_t j = uint32_t(wi * 64 + size_t(__builtin_ctzll(m)));
      if (j >= quavel_max_peers) continue;
      const quavel_server_peer &src = server_peers[j];
      if (!src.tick_active) continue;
      const uint8_t b = peer.mix_bits[j];
      const int32_t c = quavel_gain_step_factor(b);
      float factor;
      if (solo) {
        if (!(b & 2)) continue;
        factor = (b & 4) ? -float(c) * unit : float(c) * unit;
      } else if (b & 1) {
        factor = -1.0f;
      } else if (b & 4) {
        factor = -float(c + 256) * unit;
      } else {
        factor = float(c - 256) * unit;
      }
      const float *src_l = src.input_samples[0];
      const float *src_r = src.input_samples[1];
      for (size_t i = 0; i < N; i++) {
        out_l[i] += src_l[i] * factor;
        out_r[i] += src_r[i] * factor;
      }
    }
  }
}

void worker_mix(unsigned w) {
  const worker_sums &total = sums[0];
  for (uint32_t s = w; s < quavel_max_peers; s += workers) {
    quavel_server_peer &peer = server_peers[s];
    if (!peer.tick_active) continue;
    QMutexLocker guard(&peer.lock);
    audio_mix(peer, total);
  }
}

// Downmix, limiter, downlink buffers, then this tick's datagram.
void audio_send(quavel_server_peer &peer) {
  float *l = peer.output_samples[0];
  float *r = peer.output_samples[1];
  if (is_mono_format(peer.output_format)) {
    for (size_t i = 0; i < N; i++) l[i] = r[i] = (l[i] + r[i]) * 0.5f;
  }
  quavel_limit(l, r, N, peer.out_peak);
  peer.out_audio[0].addSamples(l, N);
  peer.out_audio[1].addSamples(r, N);

  quavel_output_packetizer &pkt = peer.output_pkt;
  uint8_t msg[QUAVEL_MSG_AREA];
  if (midi_out_count) {
    // {length, '=', pad bytes, 0} then the bytes, zero padded to a word.
    const size_t words = (midi_out_count + 3) / 4;
    memset(msg, 0, 4 + words * 4);
    msg[0] = uint8_t(1 + words);
    msg[1] = QUAVEL_TYPE_MIDI_PACKET;
    msg[2] = uint8_t(words * 4 - midi_out_count);
    memcpy(msg + 4, midi_out, midi_out_count);
    pkt.append(msg, 4 + words * 4);
  }
  if (pkt.pkt_seq % 3 != 2) {
    float tl[QUAVEL_SAMPLES_PER_PKT];
    float tr[QUAVEL_SAMPLES_PER_PKT];
    peer.out_audio[0].remSamples(tl, QUAVEL_SAMPLES_PER_PKT);
    peer.out_audio[1].remSamples(tr, QUAVEL_SAMPLES_PER_PKT);
    size_t n = quavel_put_audio(msg, peer.output_format, tl, tr, QUAVEL_SAMPLES_PER_PKT);
    if (n == 0) {
      const uint8_t silence[4] = {1, QUAVEL_TYPE_AUDIO_SILENCE, QUAVEL_SAMPLES_PER_PKT, 0};
      memcpy(msg, silence, sizeof(silence));
      n = sizeof(silence);
    }
    pkt.append(msg, n);
  }
  const quavel_socket_address *to = &peer.address[0];
  if (peer.multi_port) {
    if (peer.multi_port_delay == 0)
      to = &peer.address[pkt.port_order[pkt.pkt_seq % QUAVEL_PORTS] % QUAVEL_PORTS];
    else
      peer.multi_port_delay--;
  }
  pkt.send(*to);
}

void worker_send(unsigned w) {
  for (uint32_t s = w; s < quavel_max_peers; s += workers) {
    quavel_server_peer &peer = server_peers[s];
    if (!peer.tick_active) continue;
    QMutexLocker guard(&peer.lock);
    if (peer.active) audio_send(peer);
  }
}

void level_report() {
  float levels[2 * QUAVEL_LEVEL_BLOCK];
  const uint32_t first = level_block * QUAVEL_LEVEL_BLOCK;
  for (uint32_t i = 0; i < QUAVEL_LEVEL_BLOCK; i++) {
    const uint32_t s = first + i;
    levels[2 * i] = levels[2 * i + 1] = 0.0f;
    if (s >= quavel_max_peers) continue;
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    if (peer.active) {
      levels[2 * i] = peer.in_level[0];
      levels[2 * i + 1] = peer.in_level[1];
      peer.in_level[0] *= 0.5f;
      peer.in_level[1] *= 0.5f;
    }
  }
  uint8_t msg[QUAVEL_MSG_AREA];
  setFaderValue(msg, QUAVEL_TYPE_FADER_LEVEL_REPLY, 0, uint8_t(first), levels, 2 * QUAVEL_LEVEL_BLOCK);
  broadcast(msg, -1, true);
  level_block = QUAVEL_LEVEL_BLOCK * (level_block + 1) >= quavel_max_peers ? 0 : level_block + 1;
}

void maintenance(uint32_t s) {
  quavel_server_peer &peer = server_peers[s];
  QMutexLocker guard(&peer.lock);
  if (!peer.active) return;
  for (quavel_audio_buffer &b : peer.in_audio) b.requestAdjust();
  for (quavel_audio_buffer &b : peer.out_audio) b.requestAdjust();
  if (peer.output_pkt.queue.find_type(QUAVEL_TYPE_PORT_ORDER_REQUEST)) return;
  quavel_message_node *node = new quavel_message_node;
  setPortOrder(node->data, peer.input_pkt.scores);
  peer.output_pkt.queue.append(node);
}

}  // namespace

void quavel_server_tick_init() {
  workers = quavel_ncpu < 1 ? 1 : quavel_ncpu;
  if (!sums) sums = new worker_sums[workers];
  if (!quavel_midi_rings) {
    quavel_midi_rings = new quavel_midi_ring[workers];
    for (uint32_t w = 0; w < workers; w++) quavel_midi_rings[w].clear();
  }
  midi_out_count = 0;
  level_block = 0;
  quavel_gain_step_factor(0);  // builds its table off the real-time path
}

bool server_tick() {
  for (uint32_t w = 0; w < workers; w++) {
    memset(&sums[w], 0, sizeof(sums[w]));
  }
  quavel_parallel_run(worker_receive);

  worker_sums &total = sums[0];
  for (uint32_t w = 1; w < workers; w++) {
    for (size_t i = 0; i < N; i++) {
      total.left[i] += sums[w].left[i];
      total.right[i] += sums[w].right[i];
    }
    for (int k = 0; k < 3; k++) total.fill[k] += sums[w].fill[k];
    quavel_midi_rings[0].drain_from(quavel_midi_rings[w]);
  }

  if (quavel_httpd_conns != 0) quavel_httpd_export(total.left, total.right, N);

  const uint16_t ticks = quavel_ticks.load(std::memory_order_relaxed);
  if ((ticks & LEVEL_EVERY_MASK) == 0) level_report();

  quavel_parallel_run(worker_mix);

  // MIDI goes out at most every other tick, 16 bytes at a time.
  if (midi_out_count)
    midi_out_count = 0;
  else
    midi_out_count = quavel_midi_rings[0].get(midi_out, sizeof(midi_out));

  quavel_parallel_run(worker_send);

  const uint32_t low = total.fill[0], ok = total.fill[1], high = total.fill[2];
  int32_t drift = 0;
  if (!(ok >= low && ok >= high)) drift = low >= high ? 1 : -1;
  quavel_tick_drift.store(drift, std::memory_order_relaxed);

  const uint32_t slot = ticks & MAINTENANCE_MASK;
  if (slot < quavel_max_peers) maintenance(slot);

  for (uint32_t s = 0; s < quavel_max_peers; s++) {
    if (quavel_route_keys[s].load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}
