#pragma once
// The output limiter on every path of the client that leaves for a listener
// (uplink before and after packetizing, speakers). Per sample pair: non-finite
// samples and a non-finite peak become 0, the running peak follows the largest
// magnitude, and while it exceeds the threshold the pair is scaled down to it
// and the peak decays by one second's worth of samples.

#include <cmath>
#include <cstddef>

#define QUAVEL_LIMIT_THRESHOLD 0.9f
#define QUAVEL_LIMIT_DECAY 48000.0f  // samples: one second at 48 kHz

inline void quavel_client_limit(float *left, float *right, size_t n, float &peak) {
  for (size_t i = 0; i < n; i++) {
    if (!std::isfinite(peak)) peak = 0;
    float l = std::isfinite(left[i]) ? left[i] : 0.0f;
    float r = std::isfinite(right[i]) ? right[i] : 0.0f;
    const float al = std::fabs(l);
    const float ar = std::fabs(r);
    if (al > peak) peak = al;
    if (ar > peak) peak = ar;
    if (peak > QUAVEL_LIMIT_THRESHOLD) {
      l = l / peak * QUAVEL_LIMIT_THRESHOLD;
      r = r / peak * QUAVEL_LIMIT_THRESHOLD;
      peak = peak + peak / -QUAVEL_LIMIT_DECAY;
    }
    left[i] = l;
    right[i] = r;
  }
}
