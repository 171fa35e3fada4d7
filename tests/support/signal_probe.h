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

// start: the stream position of x[0], so that phases of windows taken at
// different places of one stream compare.
inline quavel_tone quavel_measure_tone(const float *x, size_t n, double freq, size_t start = 0,
                                       double rate = 48000.0) {
  double c = 0, s = 0;
  for (size_t i = 0; i < n; i++) {
    const double w = 2 * M_PI * freq * double(start + i) / rate;
    c += x[i] * std::cos(w);
    s += x[i] * std::sin(w);
  }
  c *= 2.0 / double(n);
  s *= 2.0 / double(n);
  double err = 0;
  for (size_t i = 0; i < n; i++) {
    const double w = 2 * M_PI * freq * double(start + i) / rate;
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

#include <algorithm>
#include <vector>

// Amplitude of a tone and the mean (DC) over `windows` consecutive windows of
// `len` samples from stream position `start`, each the median over the
// windows: a window disturbed by a scheduling hiccup on a loaded test machine
// (a concealed or stretched stretch of audio) does not move them. Each window
// must hold whole cycles.
struct quavel_robust_level {
  double amplitude;
  double mean;
};

inline quavel_robust_level quavel_robust_tone(const std::vector<float> &x, size_t start, size_t windows,
                                              size_t len, double freq) {
  std::vector<double> amp, dc;
  for (size_t w = 0; w < windows; w++) {
    const size_t at = start + w * len;
    amp.push_back(quavel_measure_tone(x.data() + at, len, freq, at).amplitude);
    double sum = 0;
    for (size_t i = 0; i < len; i++) sum += x[at + i];
    dc.push_back(sum / double(len));
  }
  std::nth_element(amp.begin(), amp.begin() + long(windows / 2), amp.end());
  std::nth_element(dc.begin(), dc.begin() + long(windows / 2), dc.end());
  return {amp[windows / 2], dc[windows / 2]};
}
