#pragma once
// A delay plus a linear-phase FIR equalizer built from a filter
// text such as "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n". init() allocates
// and transforms, so it runs outside the real-time thread; doAudio() allocates
// nothing. Not locked: the client peer's lock serialises init and doAudio.

#include <cstddef>
#include <cstdint>

#define QUAVEL_FILTER_TEXT_MAX 255  // bytes, wherever a filter text is sent or edited

class quavel_filter {
 public:
  uint64_t size = 0;  // FIR length N: 0 or a power of two 8..4096
  uint64_t delay = 0; // D samples
  uint64_t block_pos = 0;
  uint64_t delay_pos = 0;
  float *kernel = nullptr;
  float *in_left = nullptr;
  float *in_right = nullptr;
  float *out_left = nullptr;
  float *out_right = nullptr;
  float *delay_left = nullptr;
  float *delay_right = nullptr;
  // Reference path: convolve each block directly instead of by Karatsuba's
  // recursion (for comparisons in tests and benchmarks; same output).
  bool direct_convolution = false;

  quavel_filter() = default;
  ~quavel_filter();
  quavel_filter(const quavel_filter &) = delete;
  quavel_filter &operator=(const quavel_filter &) = delete;

  // Builds from a NUL-terminated filter text. Returns 0 when accepted; a
  // rejected text leaves the filter exactly as it was.
  int init(const char *text);
  void doAudio(float *left, float *right, size_t num);
  void cleanup();
};

// out[0 .. 2n-2] += in * kernel (linear convolution of two length-n blocks) by
// Karatsuba's recursion, directly below 32. Does nothing unless n is a power of
// two. in is used as working storage and left undefined; scratch holds 2n floats.
void quavel_convolve(float *in, const float *kernel, float *out, size_t n, float *scratch);
// The same product, every input sample times every tap.
void quavel_convolve_direct(const float *in, const float *kernel, float *out, size_t n);
