#pragma once
// Measuring what a test client heard: the amplitude and phase of one tone in a
// window of samples (a window of whole cycles separates tones exactly), and
// how far the window is from a pure sine at that frequency.

#include <cmath>
#include <cstddef>

struct quavel_tone {
  double amplitude;
  double phase;     // radians
  double residual;  // RMS of what the best sine at this frequency leaves over
};

inline quavel_tone quavel_measure_tone(const float *x, size_t n, double freq, double rate = 48000.0) {
  double c = 0, s = 0;
  for (size_t i = 0; i < n; i++) {
    const double w = 2 * M_PI * freq * double(i) / rate;
    c += x[i] * std::cos(w);
    s += x[i] * std::sin(w);
  }
  c *= 2.0 / double(n);
  s *= 2.0 / double(n);
  double err = 0;
  for (size_t i = 0; i < n; i++) {
    const double w = 2 * M_PI * freq * double(i) / rate;
    const double d = x[i] - (c * std::cos(w) + s * std::sin(w));
    err += d * d;
  }
  return {std::sqrt(c * c + s * s), std::atan2(s, c), std::sqrt(err / double(n))};
}

// Signed amplitude of a tone relative to a reference phase: negative when the
// tone arrives inverted.
inline double quavel_signed_amplitude(const quavel_tone &t, double reference_phase) {
  return std::cos(t.phase - reference_phase) >= 0 ? t.amplitude : -t.amplitude;
}
