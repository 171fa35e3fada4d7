// remSamples of one tick (48 samples), from a buffer that has the audio and
// from one that has run dry and conceals; plus the time-stretch itself.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audiobuffer/audio_buffer.h"

namespace {

void BM_remSamples_stored(benchmark::State &state) {
  quavel_audio_buffer b;
  float in[48], out[48];
  for (int i = 0; i < 48; i++) in[i] = std::sin(0.13f * float(i));
  for (int i = 0; i < 8; i++) b.addSamples(in, 48);
  for (auto _ : state) {
    b.addSamples(in, 48);
    b.remSamples(out, 48);
    benchmark::DoNotOptimize(out);
  }
}

void BM_remSamples_concealing(benchmark::State &state) {
  quavel_audio_buffer b;
  float in[96], out[48];
  for (int i = 0; i < 96; i++) in[i] = std::sin(0.13f * float(i));
  for (auto _ : state) {
    state.PauseTiming();
    b.clear();
    b.addSamples(in, 96);
    b.remSamples(out, 96);  // now empty, with a sine in the history
    state.ResumeTiming();
    b.remSamples(out, 48);
    benchmark::DoNotOptimize(out);
  }
}

// Steady dropout: every read conceals, regenerating from the previous concealment.
void BM_remSamples_concealing_repeated(benchmark::State &state) {
  quavel_audio_buffer b;
  float in[96], out[48];
  for (int i = 0; i < 96; i++) in[i] = std::sin(0.13f * float(i));
  b.addSamples(in, 96);
  b.remSamples(out, 96);
  for (auto _ : state) {
    b.remSamples(out, 48);
    benchmark::DoNotOptimize(out);
  }
}

void BM_doAdjustBuffer(benchmark::State &state) {
  quavel_audio_buffer b;
  float in[48];
  for (int i = 0; i < 48; i++) in[i] = std::sin(0.13f * float(i));
  const int adjust = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    b.clear();
    for (int i = 0; i < 16; i++) b.addSamples(in, 48);
    state.ResumeTiming();
    b.doAdjustBuffer(adjust);
    benchmark::DoNotOptimize(b.samples);
  }
}

}  // namespace

BENCHMARK(BM_remSamples_stored);
BENCHMARK(BM_remSamples_concealing);
BENCHMARK(BM_remSamples_concealing_repeated);
BENCHMARK(BM_doAdjustBuffer)->Arg(256)->Arg(-256);

BENCHMARK_MAIN();
