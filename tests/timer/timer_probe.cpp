// Runs the real tick thread in a process of its own (its threads never stop)
// and prints what the tick function saw:
//   timer_probe drift N     client mode; N ticks each with the drift held at
//                           -1, 0 and +1; prints one start time (ns) per tick
//   timer_probe stall       client mode; tick 100 takes 20 ms; prints one
//                           start time (ns) per tick for 300 ticks
//   timer_probe idle        server mode without peers until tick 1003, which
//                           reports one; prints "tick time_ns idle_ticks" lines
//   timer_probe parallel T  server mode with T threads; 50 ticks of three
//                           phases each; prints per-index run counts

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "core/quavel.h"
#include "timer/timer.h"

namespace {

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<bool> finished{false};
std::vector<int64_t> times;  // sized before the tick thread starts
std::vector<uint16_t> idle_seen;
size_t per_drift = 0;
std::atomic<size_t> tick_index{0};

bool drift_tick() {
  const size_t i = tick_index.fetch_add(1);
  if (i >= times.size()) {
    finished = true;
    return false;
  }
  times[i] = now_ns();
  // Written at the end of the tick, read by the tick thread for the next period.
  quavel_tick_drift = int32_t(i / per_drift) - 1;
  return false;
}

constexpr size_t STALL_TICKS = 300;
constexpr size_t STALL_AT = 100;

bool stall_tick() {
  const size_t i = tick_index.fetch_add(1);
  if (i >= STALL_TICKS) {
    finished = true;
    return false;
  }
  times[i] = now_ns();
  if (i == STALL_AT) {
    const struct timespec stall { 0, 20000000 };
    nanosleep(&stall, nullptr);
  }
  return false;
}

constexpr size_t IDLE_ACTIVE_FROM = 1003;
constexpr size_t IDLE_LAST = 1100;

bool idle_tick() {
  const size_t i = tick_index.fetch_add(1) + 1;  // ticks counted from 1
  if (i > IDLE_LAST) {
    finished = true;
    return true;
  }
  times[i] = now_ns();
  idle_seen[i] = quavel_idle_ticks.load();
  return i >= IDLE_ACTIVE_FROM;
}

constexpr int PARALLEL_TICKS = 50;
constexpr int PHASES = 3;
std::atomic<int> runs[QUAVEL_THREADS_MAX];
pthread_t ran_on[QUAVEL_THREADS_MAX];
std::atomic<bool> broken{false};
pthread_t tick_thread_id;

void phase(unsigned index) {
  if (index >= QUAVEL_THREADS_MAX) {
    broken = true;
    return;
  }
  ran_on[index] = pthread_self();
  runs[index]++;
}

bool parallel_tick() {
  const size_t i = tick_index.fetch_add(1);
  if (i >= PARALLEL_TICKS) {
    finished = true;
    return true;
  }
  tick_thread_id = pthread_self();
  for (int p = 0; p < PHASES; p++) {
    quavel_parallel_run(phase);
    // Every share of the phase is done by the time the call returns.
    int total = 0;
    for (unsigned t = 0; t < quavel_ncpu; t++) total += runs[t];
    if (total != int(quavel_ncpu) * int(i * PHASES + p + 1)) broken = true;
  }
  return true;
}

void wait_finished() {
  const struct timespec step { 0, 10000000 };
  while (!finished) nanosleep(&step, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *mode = argv[1];
  if (strcmp(mode, "drift") == 0 && argc > 2) {
    quavel_max_peers = 0;
    per_drift = size_t(atoi(argv[2]));
    times.assign(3 * per_drift, 0);
    quavel_tick_drift = -1;
    quavel_timer_init(drift_tick);
    wait_finished();
    for (int64_t t : times) printf("%lld\n", (long long)t);
  } else if (strcmp(mode, "stall") == 0) {
    quavel_max_peers = 0;
    times.assign(STALL_TICKS, 0);
    quavel_timer_init(stall_tick);
    wait_finished();
    for (int64_t t : times) printf("%lld\n", (long long)t);
  } else if (strcmp(mode, "idle") == 0) {
    quavel_max_peers = 1;
    times.assign(IDLE_LAST + 1, 0);
    idle_seen.assign(IDLE_LAST + 1, 0);
    quavel_timer_init(idle_tick);
    wait_finished();
    for (size_t i = 1; i <= IDLE_LAST; i++) printf("%zu %lld %u\n", i, (long long)times[i], idle_seen[i]);
  } else if (strcmp(mode, "parallel") == 0 && argc > 2) {
    quavel_max_peers = 1;
    quavel_ncpu = uint32_t(atoi(argv[2]));
    quavel_timer_init(parallel_tick);
    wait_finished();
    std::set<pthread_t> threads;
    for (unsigned t = 0; t < quavel_ncpu; t++) {
      printf("%d ", runs[t].load());
      threads.insert(ran_on[t]);
    }
    for (unsigned t = quavel_ncpu; t < QUAVEL_THREADS_MAX; t++)
      if (runs[t] != 0) broken = true;
    printf("\nthreads %zu\nindex0_on_tick %d\nbroken %d\n", threads.size(),
           pthread_equal(ran_on[0], tick_thread_id) ? 1 : 0, broken ? 1 : 0);
  } else {
    return 2;
  }
  return 0;
}
