// Cost of one JACK period in the client audio path, connected, with the master
// and the local equalizer both filtering. The goal is under 5% of the period's
// real time at 64 frames (1.33 ms).
//
//   build/bench/client/bench_client_audio

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "peer/client_peer.h"

namespace {

const char *const master_spec = "filtersize 0.0ms 2.0ms\nnorm\n250 0\n500 1\n1000 1\n2000 0\n";
const char *const local_spec =
    "filtersize 0.0ms 2.0ms\nnormalize\n20 1\n25 1\n31.5 1\n40 1\n50 1\n63 1\n80 1\n100 1\n125 1\n160 1\n200 "
    "1\n"
    "250 1\n315 1\n400 1\n500 1\n630 1\n800 1\n1000 1\n1250 1\n1600 1\n2000 1\n2500 1\n3150 1\n4000 1\n5000 "
    "1\n"
    "6300 1\n8000 1\n10000 1\n12500 1\n16000 1\n20000 1\n";

void BM_audio_process(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  auto peer = std::make_unique<quavel_client_peer>();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  peer->address[0].fd = fd;  // connected path
  if (peer->master_eq.init(master_spec) != 0 || peer->local_eq.init(local_spec) != 0) {
    state.SkipWithError("equalizer text refused");
    return;
  }
  peer->balance[0] = 0.5f;
  peer->balance[1] = 0.5f;
  peer->local_pan = -0.25f;
  peer->master_pan = 0.25f;
  peer->master_gain = 0.8f;

  std::vector<float> mix(n), left(n), right(n), drain(n);
  for (size_t i = 0; i < n; i++) mix[i] = 0.3f * std::sin(float(i) * 0.05f);
  uint64_t frame = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // What the tick would do meanwhile: deliver the server's mix, take the uplink.
    peer->in_audio[0].addSamples(mix.data(), n);
    peer->in_audio[1].addSamples(mix.data(), n);
    for (size_t i = 0; i < n; i++, frame++) {
      left[i] = 0.4f * std::sin(float(frame) * 0.013f);
      right[i] = 0.4f * std::cos(float(frame) * 0.017f);
    }
    peer->audio_process(left.data(), right.data(), n);
    peer->local_audio[0].remSamples(drain.data(), n);
    peer->local_audio[1].remSamples(drain.data(), n);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double period_s = double(n) / 48000.0;
  state.counters["period_us"] = period_s * 1e6;
  // Wall time per period as a share of the period's real time.
  state.counters["rt_percent"] = elapsed_s / (double(state.iterations()) * period_s) * 100.0;
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_audio_process)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
