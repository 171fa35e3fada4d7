// The tick thread and the server's worker threads. The loop sleeps in short
// microsecond steps towards an absolute monotonic deadline, so lateness of one
// tick never accumulates into the next.

#include "timer/timer.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "core/quavel.h"
#include "platform/platform.h"

std::atomic<uint16_t> quavel_idle_ticks{QUAVEL_IDLE_TICKS};
std::atomic<int64_t> quavel_tick_deadline_ns{0};

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;
constexpr int64_t QUAVEL_TICK_NS = 1000000;       // nominal period
constexpr int64_t QUAVEL_TICK_TRIM_NS = 1000;     // one drift step
constexpr int64_t QUAVEL_EARLY_WAKE_NS = 100000;  // a tick may start this much early
constexpr useconds_t QUAVEL_IDLE_SLEEP_US = 1000000;

quavel_tick_fn tick_function = nullptr;

// The phase hand-over between the tick thread (index 0) and the workers.
// Statically initialised and never destroyed: the workers still wait on them
// while the process exits.
pthread_mutex_t quavel_work_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t quavel_work_start = PTHREAD_COND_INITIALIZER;
pthread_cond_t quavel_work_done = PTHREAD_COND_INITIALIZER;
uint64_t quavel_work_pending = 0;  // bit i: thread i has yet to run the phase
void (*quavel_work_function)(unsigned) = nullptr;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
}

int64_t period_ns() {
  const int32_t drift = quavel_tick_drift.load(std::memory_order_relaxed);
  if (drift < 0) return QUAVEL_TICK_NS - QUAVEL_TICK_TRIM_NS;
  if (drift > 0) return QUAVEL_TICK_NS + QUAVEL_TICK_TRIM_NS;
  return QUAVEL_TICK_NS;
}

void *tick_thread(void *) {
  quavel_raise_thread_priority();

  int64_t deadline = now_ns();
  for (;;) {
    deadline += period_ns();
    quavel_tick_deadline_ns.store(deadline, std::memory_order_relaxed);
    for (;;) {
      const int64_t remaining = deadline - now_ns();
      if (remaining <= QUAVEL_EARLY_WAKE_NS) break;
      usleep(useconds_t(remaining / 1000));
    }

    const bool active = tick_function();
    if (quavel_max_peers > 0 && !active) {
      const uint16_t idle = quavel_idle_ticks.load(std::memory_order_relaxed);
      if (idle != 0) {
        quavel_idle_ticks.store(idle - 1, std::memory_order_relaxed);
      } else {
        // Nobody is connected: look for newcomers once a second only.
        usleep(QUAVEL_IDLE_SLEEP_US);
        deadline = now_ns();
      }
    } else if (quavel_max_peers > 0) {
      quavel_idle_ticks.store(QUAVEL_IDLE_TICKS, std::memory_order_relaxed);
    }
    quavel_ticks.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

// One thread's share of the current phase; workers loop on it for ever, the
// tick thread runs it once per quavel_parallel_run.
void run_phase_share(unsigned index) {
  const uint64_t bit = uint64_t(1) << index;
  pthread_mutex_lock(&quavel_work_mutex);
  while ((quavel_work_pending & bit) == 0) pthread_cond_wait(&quavel_work_start, &quavel_work_mutex);
  void (*const fn)(unsigned) = quavel_work_function;
  pthread_mutex_unlock(&quavel_work_mutex);

  fn(index);

  pthread_mutex_lock(&quavel_work_mutex);
  quavel_work_pending &= ~bit;
  if (index != 0 && quavel_work_pending == 0) pthread_cond_signal(&quavel_work_done);
  pthread_mutex_unlock(&quavel_work_mutex);
}

void *worker_thread(void *arg) {
  const unsigned index = unsigned(reinterpret_cast<uintptr_t>(arg));
  for (;;) run_phase_share(index);
  return nullptr;
}

void start_thread(void *(*body)(void *), void *arg) {
  pthread_t thread;
  const int ret = pthread_create(&thread, nullptr, body, arg);
  QUAVEL_ASSERT(ret == 0);
  pthread_detach(thread);
}

}  // namespace

void quavel_timer_init(quavel_tick_fn tick) {
  tick_function = tick;
  start_thread(tick_thread, nullptr);
  for (unsigned i = 1; i < quavel_ncpu; i++)
    start_thread(worker_thread, reinterpret_cast<void *>(uintptr_t(i)));
}

void quavel_parallel_run(void (*fn)(unsigned index)) {
  pthread_mutex_lock(&quavel_work_mutex);
  quavel_work_function = fn;
  // Shifting a 64-bit one by 64 is undefined, hence the explicit full mask.
  quavel_work_pending = quavel_ncpu >= QUAVEL_THREADS_MAX ? ~uint64_t(0) : (uint64_t(1) << quavel_ncpu) - 1;
  pthread_cond_broadcast(&quavel_work_start);
  pthread_mutex_unlock(&quavel_work_mutex);

  run_phase_share(0);

  pthread_mutex_lock(&quavel_work_mutex);
  while (quavel_work_pending != 0) pthread_cond_wait(&quavel_work_done, &quavel_work_mutex);
  pthread_mutex_unlock(&quavel_work_mutex);
}
