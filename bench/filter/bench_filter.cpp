// doAudio per 48-sample stereo block (one tick) and the block convolution
// alone, Karatsuba against the direct product in the same run.
// Goals: Karatsuba at least 5x faster than direct at N = 4096; the N = 64
// presets under 2 us per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "filter/filter.h"

namespace {

// Filter texts whose length gives N = range(0) with no extra delay.
std::vector<char> text_for(int64_t n) {
  std::vector<char> t(96);
  snprintf(t.data(), t.size(), "filtersize 0.0ms %.4fms\nnorm\n150 1\n1000 0\n", double(n) / 48.0 + 0.001);
  return t;
}

void doAudio(benchmark::State &state, bool direct) {
  quavel_filter f;
  if (f.init(text_for(state.range(0)).data()) != 0 || f.size != uint64_t(state.range(0))) {
    state.SkipWithError("filter not built");
    return;
  }
  f.direct_convolution = direct;
  float left[48], right[48];
  for (int i = 0; i < 48; i++) left[i] = right[i] = std::sin(0.1f * float(i));
  for (auto _ : state) {
    f.doAudio(left, right, 48);
    benchmark::DoNotOptimize(left);
    benchmark::DoNotOptimize(right);
  }
}

void BM_doAudio_karatsuba(benchmark::State &state) { doAudio(state, false); }
void BM_doAudio_direct(benchmark::State &state) { doAudio(state, true); }

void BM_doAudio_preset(benchmark::State &state, const char *text) {
  quavel_filter f;
  f.init(text);
  float left[48], right[48];
  for (int i = 0; i < 48; i++) left[i] = right[i] = std::sin(0.1f * float(i));
  for (auto _ : state) {
    f.doAudio(left, right, 48);
    benchmark::DoNotOptimize(left);
  }
}

void BM_convolve_karatsuba(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  std::vector<float> in(n, 0.5f), kernel(n, 0.25f), out(2 * n, 0.0f), scratch(2 * n);
  for (auto _ : state) {
    quavel_convolve(in.data(), kernel.data(), out.data(), n, scratch.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_convolve_direct(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  std::vector<float> in(n, 0.5f), kernel(n, 0.25f), out(2 * n, 0.0f);
  for (auto _ : state) {
    quavel_convolve_direct(in.data(), kernel.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_doAudio_karatsuba)->Arg(64)->Arg(4096);
BENCHMARK(BM_doAudio_direct)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_doAudio_preset, low_pass, "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n");
BENCHMARK_CAPTURE(BM_doAudio_preset, band_pass, "filtersize 0.0ms 2.0ms\nnorm\n250 0\n500 1\n1000 1\n2000 0\n");
BENCHMARK(BM_convolve_karatsuba)->RangeMultiplier(4)->Range(64, 4096);
BENCHMARK(BM_convolve_direct)->RangeMultiplier(4)->Range(64, 4096);

BENCHMARK_MAIN();
