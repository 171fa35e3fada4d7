// Linux versions of the few operating-system specific operations.

#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/platform.h"

bool quavel_set_process_rtprio(int priority) {
  // SCHED_FIFO for the main thread now; threads created later inherit it.
  struct sched_param param {};
  param.sched_priority = priority;
  return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
}

void quavel_raise_thread_priority() {
  // Timed sleeps of ordinary threads may overrun by the default 50 us of timer
  // slack; the tick sleeps towards a deadline with microsecond steps.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  int policy = 0;
  struct sched_param param {};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  param.sched_priority = sched_get_priority_max(policy);
  pthread_setschedparam(pthread_self(), policy, &param);
}

int quavel_send_queue_bytes(int fd) {
  int bytes = 0;
  if (ioctl(fd, SIOCOUTQ, &bytes) != 0) return -1;
  return bytes;
}

bool quavel_daemonize() { return daemon(0, 0) == 0; }
