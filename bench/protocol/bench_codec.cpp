// Sample codes and datagram handling against their budgets: table decoding at
// least 4x faster than a per-sample std::pow, and a 16-bit stereo data
// datagram built and parsed in well under a microsecond.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "protocol/codec.h"
#include "protocol/input_packetizer.h"
#include "protocol/output_packetizer.h"
#include "protocol/protocol.h"

namespace {

constexpr size_t N = QUAVEL_SAMPLES_PER_PKT;

struct block {
  float left[QUAVEL_MAX_PKT], right[QUAVEL_MAX_PKT / 2];
  uint8_t msg[QUAVEL_MSG_AREA];
  block() {
    for (size_t i = 0; i < N; i++) {
      left[i] = std::sin(float(i) * 0.37f) * 0.7f;
      right[i] = std::cos(float(i) * 0.21f) * 0.4f;
    }
  }
};

// The straightforward form of the same law, one std::log or std::pow per
// sample, with the same byte layout as the writers and readers.
template <int W>
constexpr double max_code() {
  return W == 8 ? 127.0 : W == 16 ? 32767.0 : W == 24 ? 8388607.0 : 2147483647.0;
}

template <int W>
size_t ref_put(uint8_t *msg, const float *left, const float *right, int channels, size_t n) {
  const size_t bytes = W / 8;
  uint8_t *p = msg + 4;
  for (size_t i = 0; i < n; i++) {
    for (int c = 0; c < channels; c++) {
      double x = c ? right[i] : left[i];
      x = x > 1 ? 1 : x < -1 ? -1 : x;
      double y = std::log(1.0 + 255.0 * std::fabs(x)) / std::log(256.0) * max_code<W>();
      const int64_t code = int64_t(x < 0 ? -y : y);
      for (size_t b = 0; b < bytes; b++) *p++ = uint8_t(uint64_t(code) >> (8 * b));
    }
  }
  const size_t words = (size_t(p - msg) + 3) / 4;
  msg[0] = uint8_t(words);
  return words * 4;
}

template <int W>
size_t ref_get(const uint8_t *msg, float *left, float *right, int channels, size_t n) {
  const size_t bytes = W / 8;
  const uint8_t *p = msg + 4;
  for (size_t i = 0; i < n; i++) {
    for (int c = 0; c < channels; c++) {
      uint64_t u = 0;
      for (size_t b = 0; b < bytes; b++) u |= uint64_t(*p++) << (8 * b);
      const int64_t v = int64_t(u << (64 - W)) >> (64 - W);
      const double m = std::pow(256.0, std::fabs(double(v)) / max_code<W>());
      const float s = float((v < 0 ? -(m - 1.0) : (m - 1.0)) / 255.0);
      (c ? right : left)[i] = s;
    }
  }
  return n;
}

void encode(benchmark::State &state, uint8_t type) {
  block b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quavel_put_audio(b.msg, type, b.left, b.right, N));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
}

void decode(benchmark::State &state, uint8_t type) {
  block b;
  quavel_put_audio(b.msg, type, b.left, b.right, N);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quavel_get_audio(b.msg, b.left, b.right));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
}

template <int W, int C>
void encode_ref(benchmark::State &state) {
  block b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ref_put<W>(b.msg, b.left, b.right, C, N));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
}

template <int W, int C>
void decode_ref(benchmark::State &state) {
  block b;
  ref_put<W>(b.msg, b.left, b.right, C, N);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ref_get<W>(b.msg, b.left, b.right, C, N));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(N));
}

#define CODEC_PAIR(name, type, W, C)                               \
  BENCHMARK_CAPTURE(encode, name, uint8_t(type));                  \
  BENCHMARK_TEMPLATE(encode_ref, W, C)->Name("encode_ref/" #name); \
  BENCHMARK_CAPTURE(decode, name, uint8_t(type));                  \
  BENCHMARK_TEMPLATE(decode_ref, W, C)->Name("decode_ref/" #name);

CODEC_PAIR(8bit_1ch, QUAVEL_TYPE_AUDIO_8_BIT_1CH, 8, 1)
CODEC_PAIR(8bit_2ch, QUAVEL_TYPE_AUDIO_8_BIT_2CH, 8, 2)
CODEC_PAIR(16bit_1ch, QUAVEL_TYPE_AUDIO_16_BIT_1CH, 16, 1)
CODEC_PAIR(16bit_2ch, QUAVEL_TYPE_AUDIO_16_BIT_2CH, 16, 2)
CODEC_PAIR(24bit_1ch, QUAVEL_TYPE_AUDIO_24_BIT_1CH, 24, 1)
CODEC_PAIR(24bit_2ch, QUAVEL_TYPE_AUDIO_24_BIT_2CH, 24, 2)
CODEC_PAIR(32bit_1ch, QUAVEL_TYPE_AUDIO_32_BIT_1CH, 32, 1)
CODEC_PAIR(32bit_2ch, QUAVEL_TYPE_AUDIO_32_BIT_2CH, 32, 2)

// One group of three through both halves of a link, as a tick does it: two
// 16-bit stereo data datagrams built (encode, append, acknowledgement, number,
// parity) and their parity, all stored, then both handed out, walked and
// decoded. The bytes that send would transmit are copied out first (the copy
// the kernel would make), since there is no socket here. Items are data
// datagrams.
void datagram_round(benchmark::State &state) {
  block b;
  quavel_output_packetizer out;
  std::unique_ptr<quavel_input_packetizer> in(new quavel_input_packetizer);
  in->reset();
  const quavel_socket_address nowhere = quavel_socket_address::make(AF_INET, 0);
  uint8_t wire[2048];
  size_t samples = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; k++) {
      if (k < 2) {
        out.append(b.msg, put16Bit2ChSample(b.msg, b.left, b.right, N));
        const uint8_t ack[4] = {1, QUAVEL_TYPE_ACK, 0, out.seq_rx};
        out.append(ack, sizeof(ack));
        memcpy(wire, out.current, sizeof(wire));
      } else {
        memcpy(wire, out.parity, sizeof(wire));
      }
      wire[0] = out.pkt_seq;
      out.send(nowhere);
      in->store(wire);
    }
    while (const uint8_t *slot = in->get(false)) {
      quavel_walk_messages(slot, [&](const uint8_t *msg) {
        if (msg[1] == QUAVEL_TYPE_AUDIO_16_BIT_2CH) samples += get16Bit2ChSample(msg, b.left, b.right);
      });
    }
    benchmark::ClobberMemory();
  }
  if (samples != size_t(state.iterations()) * 2 * N) state.SkipWithError("datagrams lost on the way");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(datagram_round);

}  // namespace

BENCHMARK_MAIN();
