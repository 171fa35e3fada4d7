#pragma once
// The 1 ms tick thread, trimmed by quavel_tick_drift, and the worker threads
// that share a server tick.

#include <atomic>
#include <cstdint>

#define QUAVEL_IDLE_TICKS 1000  // server ticks after the last active peer before idling
#define QUAVEL_THREADS_MAX 64   // tick thread plus workers; one bit each in the phase mask

// Server mode: returns true while at least one peer slot is active. Client mode:
// the result is ignored.
using quavel_tick_fn = bool (*)();

// Server only: ticks left before the tick thread falls back to one tick per
// second. Starts at QUAVEL_IDLE_TICKS.
extern std::atomic<uint16_t> quavel_idle_ticks;

// Monotonic time (CLOCK_MONOTONIC, ns) the current tick was due; written by the
// tick thread just before it waits, for measuring how late ticks start.
extern std::atomic<int64_t> quavel_tick_deadline_ns;

// Starts the tick thread running `tick` every millisecond, then the
// quavel_ncpu - 1 worker threads. Called once per process; the threads run
// until the process ends.
void quavel_timer_init(quavel_tick_fn tick);

// Runs fn(i) once on every thread i in 0..quavel_ncpu-1 (0 is the caller) and
// returns when all have finished. Tick thread only.
void quavel_parallel_run(void (*fn)(unsigned index));
