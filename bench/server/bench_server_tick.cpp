// server_tick() in-process with K occupied slots whose clients all send 16-bit
// stereo (two data datagrams and one parity per three ticks, stored as the
// receive threads would), on T tick threads. Prints microseconds per tick,
// median and 99th percentile. Each configuration runs in its own child
// process, since the slot array and the worker count are fixed per process.
//
//   bench_server_tick              all of K = 16, 64, 256 and T = 1, 2, 4
//   bench_server_tick K T [send] [loud]
//                                  one configuration; "send" transmits every
//                                  datagram to a loopback sink socket too,
//                                  "loud" drives every mix into the limiter

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/quavel.h"
#include "peer/server.h"
#include "peer/server_peer.h"
#include "protocol/codec.h"
#include "protocol/protocol.h"
#include "socket/transport.h"
#include "timer/timer.h"

namespace {

constexpr int WARMUP_TICKS = 500;
constexpr int MEASURED_TICKS = 4000;
constexpr uint16_t SINK_PORT = 32900;  // loopback only, within this area's block

// One emulated client's uplink: numbered data datagrams carrying a 16-bit
// stereo tone and an acknowledgement, and every third one their parity.
struct fake_client {
  quavel_socket_address source;
  uint8_t seq = 0;
  uint8_t previous[QUAVEL_DGRAM_MAX] = {};
  uint8_t parity[QUAVEL_DGRAM_MAX] = {};
  uint8_t audio[QUAVEL_MSG_AREA];
  size_t audio_len = 0;

  void next(uint8_t *dgram) {
    memset(dgram, 0, QUAVEL_DGRAM_MAX);
    if (seq % 3 == 2) {
      memcpy(dgram, parity, QUAVEL_DGRAM_MAX);
      memset(parity, 0, sizeof(parity));
    } else {
      memcpy(dgram + 1, audio, audio_len);
      for (size_t i = 0; i < QUAVEL_DGRAM_MAX; i++) parity[i] ^= dgram[i];
    }
    dgram[0] = seq;
    seq = seq == 254 ? 0 : uint8_t(seq + 1);
  }
};

bool idle_tick() { return false; }

int run_one(uint32_t peers, uint32_t threads, bool send, bool loud) {
  int argc = 1;
  char name[] = "bench_server_tick";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);  // the time-out signals are posted to it, never delivered

  quavel_max_peers = peers;
  quavel_ncpu = threads;
  quavel_midi_rings = new quavel_midi_ring[threads];
  for (uint32_t i = 0; i < threads; i++) quavel_midi_rings[i].clear();

  // With "send" every slot's 15 paths go through one real socket to a sink.
  int sink = -1;
  for (int k = 0; k < QUAVEL_PORTS; k++) quavel_socket_v4[k].fd = quavel_socket_v6[k].fd = -1;
  if (send) {
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SINK_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 1 << 24;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      perror("sink");
      return 1;
    }
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    for (int k = 0; k < QUAVEL_PORTS; k++) quavel_socket_v4[k].fd = out;
  }

  quavel_server_init();
  quavel_server_set_jitter(384, 384);
  if (threads > 1) quavel_timer_init(idle_tick);  // only for its worker threads

  std::vector<fake_client> clients(peers);
  uint8_t dgram[QUAVEL_DGRAM_MAX];
  for (uint32_t i = 0; i < peers; i++) {
    fake_client &c = clients[i];
    c.source = quavel_socket_address::make(AF_INET, uint16_t(40000 + i));
    c.source.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Quiet enough that the sum of all stays below the limiter's threshold,
    // as in a session at a sensible level; "loud" drives every mix into it.
    const float amp = loud ? 0.1f : 0.8f / float(peers);
    float left[QUAVEL_SAMPLES_PER_PKT], right[QUAVEL_SAMPLES_PER_PKT];
    for (int n = 0; n < QUAVEL_SAMPLES_PER_PKT; n++) {
      left[n] = amp * std::sin(float(n + i) * 0.1f);
      right[n] = amp * std::cos(float(n + i) * 0.07f);
    }
    c.audio_len = put16Bit2ChSample(c.audio, left, right, QUAVEL_SAMPLES_PER_PKT);
    // The connect ping: admission, then configure for a 16-bit stereo downlink.
    memset(dgram, 0, sizeof(dgram));
    quavel_make_ping(dgram + 1, 0, 0);
    quavel_server_dispatch(c.source, dgram);
    quavel_server_peer &slot = server_peers[peers - 1 - i];
    QMutexLocker guard(&slot.lock);
    slot.output_format = QUAVEL_TYPE_AUDIO_16_BIT_2CH;
    slot.input_pkt.reset();
    c.seq = 0;
  }
  if (send) {
    // Every slot's datagrams go to the one sink.
    for (uint32_t i = 0; i < peers; i++) {
      quavel_server_peer &slot = server_peers[i];
      QMutexLocker guard(&slot.lock);
      for (auto &a : slot.address) a.addr.v4.sin_port = htons(SINK_PORT);
    }
  }

  std::vector<double> us;
  us.reserve(MEASURED_TICKS);
  for (int t = 0; t < WARMUP_TICKS + MEASURED_TICKS; t++) {
    for (uint32_t i = 0; i < peers; i++) {
      clients[i].next(dgram);
      quavel_server_peer &slot = server_peers[peers - 1 - i];
      QMutexLocker guard(&slot.lock);
      slot.input_pkt.store(dgram);
    }
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    server_tick();
    clock_gettime(CLOCK_MONOTONIC, &b);
    quavel_ticks.fetch_add(1, std::memory_order_relaxed);
    if (t >= WARMUP_TICKS)
      us.push_back(double(b.tv_sec - a.tv_sec) * 1e6 + double(b.tv_nsec - a.tv_nsec) / 1e3);
    if (send) {  // keep the sink drained
      static uint8_t junk[2048];
      while (recv(sink, junk, sizeof(junk), MSG_DONTWAIT) > 0) {
      }
    }
  }
  std::sort(us.begin(), us.end());
  printf("K=%3u T=%u %-7s %-5s median %8.1f us  p99 %8.1f us  max %8.1f us\n", peers, threads,
         send ? "send" : "compute", loud ? "loud" : "quiet", us[us.size() / 2], us[us.size() * 99 / 100],
         us.back());
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3) {
    bool send = false, loud = false;
    for (int i = 3; i < argc; i++) {
      send = send || strcmp(argv[i], "send") == 0;
      loud = loud || strcmp(argv[i], "loud") == 0;
    }
    return run_one(uint32_t(atoi(argv[1])), uint32_t(atoi(argv[2])), send, loud);
  }
  const uint32_t peers[] = {16, 64, 256};
  const uint32_t threads[] = {1, 2, 4};
  for (bool send : {false, true}) {
    for (uint32_t k : peers) {
      for (uint32_t t : threads) {
        const pid_t pid = fork();
        if (pid == 0) _exit(run_one(k, t, send, false));
        int status = 0;
        waitpid(pid, &status, 0);
      }
    }
  }
  return 0;
}
