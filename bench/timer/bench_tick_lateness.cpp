// How late the tick function starts relative to its deadline, over 10 s of
// client-mode ticks (drift 0):
//   bench_tick_lateness            runs both cases below, one process each
//   bench_tick_lateness normal     the tick thread at the default policy
//   bench_tick_lateness rtprio N   the whole process at SCHED_FIFO priority N
//                                  first, as --rtprio N does
// Negative values are ticks that began inside the 0.1 ms early window.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/quavel.h"
#include "platform/platform.h"
#include "timer/timer.h"

namespace {

constexpr size_t TICKS = 10000;  // 10 s
constexpr int DEFAULT_RTPRIO = 50;

std::vector<int64_t> lateness(TICKS);
std::atomic<size_t> count{0};

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool tick() {
  const int64_t late = now_ns() - quavel_tick_deadline_ns.load(std::memory_order_relaxed);
  const size_t i = count.load(std::memory_order_relaxed);
  if (i < TICKS) {
    lateness[i] = late;
    count.store(i + 1, std::memory_order_release);
  }
  return false;
}

int measure(const char *label) {
  quavel_timer_init(tick);
  const struct timespec step { 0, 50000000 };
  while (count.load(std::memory_order_acquire) < TICKS) nanosleep(&step, nullptr);
  // A stall shows as a run of late ticks catching up; count the runs.
  size_t stalls = 0;
  for (size_t i = 0; i < TICKS; i++)
    if (lateness[i] > 1000000 && (i == 0 || lateness[i - 1] <= 1000000)) stalls++;
  std::vector<int64_t> v(lateness.begin(), lateness.end());
  std::sort(v.begin(), v.end());
  auto us = [](int64_t ns) { return double(ns) / 1000.0; };
  printf("%-16s ticks %zu  p50 %7.1f us  p99 %7.1f us  max %8.1f us  min %6.1f us  stalls >1 ms %zu\n", label,
         v.size(), us(v[v.size() / 2]), us(v[v.size() * 99 / 100]), us(v.back()), us(v.front()), stalls);
  return 0;
}

int run_child(const char *self, const char *mode, const char *arg) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, mode, arg, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
  quavel_max_peers = 0;
  if (argc >= 2 && strcmp(argv[1], "normal") == 0) return measure("normal priority");
  if (argc >= 3 && strcmp(argv[1], "rtprio") == 0) {
    if (!quavel_set_process_rtprio(atoi(argv[2]))) {
      printf("%-16s refused by the system (needs CAP_SYS_NICE or an rtprio limit)\n", "SCHED_FIFO");
      return 0;
    }
    char label[32];
    snprintf(label, sizeof(label), "SCHED_FIFO %d", atoi(argv[2]));
    return measure(label);
  }
  char prio[16];
  snprintf(prio, sizeof(prio), "%d", DEFAULT_RTPRIO);
  return run_child("/proc/self/exe", "normal", nullptr) | run_child("/proc/self/exe", "rtprio", prio);
}
