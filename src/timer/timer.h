#pragma once
// The 1 ms tick thread, trimmed by quavel_tick_drift, and the worker threads
// that share a server tick.

#include <atomic>
#include <cstdint>

// Server mode: returns true while at least one peer slot is active. Client mode:
// the result is ignored.
using quavel_tick_fn = bool (*)();

extern std::atomic<uint16_t> quavel_idle_ticks;

// Starts the tick thread running `tick` every millisecond, then the
// quavel_ncpu - 1 worker threads.
void quavel_timer_init(quavel_tick_fn tick);

// Runs fn(i) once on every thread i in 0..quavel_ncpu-1 (0 is the caller) and
// returns when all have finished. Tick thread only.
void quavel_parallel_run(void (*fn)(unsigned index));
