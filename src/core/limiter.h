#pragma once
// The output limiter on every path that leaves for a listener: the server's
// personal mixes, the client's uplink and speakers. Per sample pair: a
// non-finite peak and non-finite samples become 0, the running peak follows
// the larger magnitude, and while it exceeds the threshold the pair is scaled
// down to it and the peak decays by 1/48000 of itself, a time constant of one
// second of samples. Plain data, no state
// beyond the caller's peak, so one function serves every path.

#include <cmath>
#include <cstddef>

#define QUAVEL_LIMIT_THRESHOLD 0.9f
#define QUAVEL_LIMIT_DECAY 48000.0f  // samples

inline void quavel_limit(float *left, float *right, size_t n, float &peak) {
  // Most blocks are finite and stay below the threshold; for them the only
  // effect is the new peak, found with a loop the compiler vectorises. The
  // test x - x == 0 fails exactly for NaN and infinities.
  if (std::isfinite(peak)) {
    float top = peak;
    bool finite = true;
    for (size_t i = 0; i < n; i++) {
      const float l = std::fabs(left[i]);
      const float r = std::fabs(right[i]);
      finite &= (left[i] - left[i] == 0.0f) & (right[i] - right[i] == 0.0f);
      top = l > top ? l : top;
      top = r > top ? r : top;
    }
    if (finite && top <= QUAVEL_LIMIT_THRESHOLD) {
      peak = top;
      return;
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (!std::isfinite(peak)) peak = 0.0f;
    float l = std::isfinite(left[i]) ? left[i] : 0.0f;
    float r = std::isfinite(right[i]) ? right[i] : 0.0f;
    peak = std::fmax(peak, std::fabs(l));
    peak = std::fmax(peak, std::fabs(r));
    if (peak > QUAVEL_LIMIT_THRESHOLD) {
      l = l / peak * QUAVEL_LIMIT_THRESHOLD;
      r = r / peak * QUAVEL_LIMIT_THRESHOLD;
      peak = peak + peak / -QUAVEL_LIMIT_DECAY;
    }
    left[i] = l;
    right[i] = r;
  }
}
