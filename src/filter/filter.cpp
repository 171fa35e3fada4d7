#include "filter/filter.h"

#include <kiss_fft.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/quavel.h"

namespace {

constexpr uint64_t FIR_MIN = 8;
constexpr uint64_t FIR_MAX = 4096;      // also the largest transform kissfft is asked for
constexpr uint64_t DELAY_MAX = 48000;   // 1 s, before the remainder of rounding N down
constexpr size_t KARATSUBA_MIN = 32;    // below this the direct product is cheaper
constexpr double TOP_FREQUENCY = 48000; // the flat extension above the last point
constexpr double PI = 3.14159265358979323846;

// A cursor over the filter text. Every read checks the end first, so
// nothing past the NUL or past QUAVEL_FILTER_TEXT_MAX bytes is ever touched.
struct cursor {
  const char *p;
  const char *end;

  bool at_end() const { return p == end; }
  char peek() const { return at_end() ? '\0' : *p; }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  static bool white(char c) { return blank(c) || c == '\n'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

  void skip_blanks() {
    while (!at_end() && blank(*p)) p++;
  }
  void skip_white() {
    while (!at_end() && white(*p)) p++;
  }
  void next_line() {
    while (!at_end() && *p != '\n') p++;
    if (!at_end()) p++;
  }
  // Case-insensitive match of a lower-case word; consumes it only on success.
  bool word(const char *w) {
    const char *q = p;
    for (; *w; w++, q++) {
      if (q == end || lower(*q) != *w) return false;
    }
    p = q;
    return true;
  }
  bool exact(const char *w) {
    const char *q = p;
    for (; *w; w++, q++) {
      if (q == end || *q != *w) return false;
    }
    p = q;
    return true;
  }
  // digits [ '.' digits ], at least one digit in all; no sign, no exponent.
  bool number(double &value) {
    const char *start = p;
    const char *q = p;
    size_t digits = 0;
    while (q != end && digit(*q)) q++, digits++;
    if (q != end && *q == '.') {
      q++;
      while (q != end && digit(*q)) q++, digits++;
    }
    if (digits == 0) return false;
    // Locale-independent and correctly rounded; the text is already validated.
    const auto r = std::from_chars(start, q, value, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != q) return false;
    p = q;
    return true;
  }
};

struct point {
  double freq;
  double amp;
};

// Reads the points one at a time, only as far as the response needs them.
struct point_reader {
  cursor &c;
  bool first = true;

  // 1 = a point was read, 0 = the text has ended, -1 = malformed.
  int next(point &pt) {
    if (!first && !c.at_end() && !cursor::white(c.peek())) return -1;
    c.skip_white();
    if (c.at_end()) return 0;
    first = false;
    if (!c.number(pt.freq)) return -1;
    if (!cursor::blank(c.peek())) return -1;
    c.skip_blanks();
    if (!c.number(pt.amp)) return -1;
    return 1;
  }
};

// Header lengths in samples, in double so that absurd values clamp instead of
// overflowing an integer conversion.
uint64_t samples_of(double ms) { return uint64_t(std::trunc(ms)); }

// The output never overlaps the operands; saying so lets the inner loop vectorise.
void convolve_direct(const float *__restrict a, const float *__restrict b, float *__restrict out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const float x = a[i];
    float *__restrict o = out + i;
    for (size_t j = 0; j < n; j++) o[j] += x * b[j];
  }
}

// r[0 .. 2N-1] = a * b for the leaves of the recursion, four outputs at a
// time: r[k] = sum of a[i] * b[k - i] with b padded by zeros on both sides.
// The accumulators stay in registers; accumulating into memory at a shifting
// offset would stall on every reload of the sample just stored.
typedef float vec4 __attribute__((vector_size(16)));

template <size_t N>
void product_fixed(const float *__restrict a, const float *__restrict b, float *__restrict r) {
  static_assert(N % 4 == 0, "whole vectors");
  constexpr size_t V = 2 * N / 4;
  vec4 padded[3 * N / 4];
  const vec4 zero = {0, 0, 0, 0};
#pragma GCC unroll 16
  for (size_t v = 0; v < 3 * N / 4; v++) padded[v] = zero;
  float *pad = reinterpret_cast<float *>(padded);
  memcpy(pad + N - 1, b, N * sizeof(float));
  vec4 acc[V];
#pragma GCC unroll 16
  for (size_t v = 0; v < V; v++) acc[v] = zero;
  for (size_t i = 0; i < N; i++) {
    const vec4 x = {a[i], a[i], a[i], a[i]};
    const float *p = pad + N - 1 - i;
#pragma GCC unroll 16
    for (size_t v = 0; v < V; v++) {
      vec4 y;
      memcpy(&y, p + 4 * v, sizeof(y));
      acc[v] += x * y;
    }
  }
  memcpy(r, acc, sizeof(acc));
}

// r[0 .. 2n-1] = a * b (the last entry is 0). Needs n + n/2 + ... floats of
// scratch, fewer than 2n: the half sums live in r's low half until the low
// product overwrites them, the middle product in scratch.
void karatsuba(const float *a, const float *b, float *r, size_t n, float *scratch) {
  if (n < KARATSUBA_MIN) {
    if (n == KARATSUBA_MIN / 2) {
      product_fixed<KARATSUBA_MIN / 2>(a, b, r);
    } else {
      memset(r, 0, 2 * n * sizeof(float));
      convolve_direct(a, b, r, n);
    }
    return;
  }
  const size_t h = n / 2;
  float *sa = r;
  float *sb = r + h;
  for (size_t i = 0; i < h; i++) {
    sa[i] = a[i] + a[h + i];
    sb[i] = b[i] + b[h + i];
  }
  float *mid = scratch;
  karatsuba(sa, sb, mid, h, scratch + n);
  karatsuba(a, b, r, h, scratch + n);
  karatsuba(a + h, b + h, r + n, h, scratch + n);

  // With r = [L0 L1 H0 H1] and mid = [M0 M1] in quarters, the result is
  // [L0, L1 + M0 - L0 - H0, H0 + M1 - L1 - H1, H1]: one pass, in place.
  float *__restrict l0 = r;
  float *__restrict l1 = r + h;
  float *__restrict h0 = r + n;
  float *__restrict h1 = r + n + h;
  const float *__restrict m0 = mid;
  const float *__restrict m1 = mid + h;
  for (size_t i = 0; i < h; i++) {
    const float t = l1[i] - h0[i];
    l1[i] = t - l0[i] + m0[i];
    h0[i] = m1[i] - t - h1[i];
  }
}

}  // namespace

void quavel_convolve_direct(const float *in, const float *kernel, float *out, size_t n) {
  if (n == 0 || (n & (n - 1)) != 0) return;
  convolve_direct(in, kernel, out, n);
}

void quavel_convolve(float *in, const float *kernel, float *out, size_t n, float *scratch) {
  if (n == 0 || (n & (n - 1)) != 0) return;
  if (n < KARATSUBA_MIN) {
    convolve_direct(in, kernel, out, n);
    return;
  }
  // out += lo + x^h (mid - lo - hi) + x^n hi, each product formed in scratch[0 .. n-1]
  // with scratch[n .. 2n-1] for the recursion. The input block is not needed
  // afterwards, so it holds the half sums of the middle product.
  const size_t h = n / 2;
  float *prod = scratch;
  float *rest = scratch + n;

  karatsuba(in, kernel, prod, h, rest);
  for (size_t i = 0; i < n; i++) {
    out[i] += prod[i];
    out[h + i] -= prod[i];
  }
  karatsuba(in + h, kernel + h, prod, h, rest);
  for (size_t i = 0; i < n; i++) {
    out[n + i] += prod[i];
    out[h + i] -= prod[i];
  }

  for (size_t i = 0; i < h; i++) {
    in[i] += in[h + i];
    in[h + i] = kernel[i] + kernel[h + i];
  }
  karatsuba(in, in + h, prod, h, rest);
  for (size_t i = 0; i < n; i++) out[h + i] += prod[i];
}

quavel_filter::~quavel_filter() { cleanup(); }

void quavel_filter::cleanup() {
  delete[] kernel;
  delete[] in_left;
  delete[] in_right;
  delete[] out_left;
  delete[] out_right;
  delete[] delay_left;
  delete[] delay_right;
  kernel = in_left = in_right = out_left = out_right = delay_left = delay_right = nullptr;
  size = 0;
  delay = 0;
  block_pos = 0;
  delay_pos = 0;
}

int quavel_filter::init(const char *text) {
  if (text == nullptr) return -1;
  cursor c{text, text + strnlen(text, QUAVEL_FILTER_TEXT_MAX)};

  // Line 1: "filtersize " <delay>ms <length>ms, anything after is ignored.
  double delay_ms;
  double length_ms;
  if (!c.word("filtersize ")) return -1;
  c.skip_blanks();
  if (!c.number(delay_ms) || !c.exact("ms")) return -1;
  c.skip_blanks();
  if (!c.number(length_ms) || !c.exact("ms")) return -1;
  c.next_line();

  const double d = std::trunc(delay_ms * QUAVEL_SAMPLE_RATE / 1000);
  const double l = std::trunc(length_ms * QUAVEL_SAMPLE_RATE / 1000);
  uint64_t new_delay = d > 0 ? (d < DELAY_MAX ? samples_of(d) : DELAY_MAX) : 0;
  uint64_t new_size = 0;
  if (l > 0) new_size = l < FIR_MIN ? FIR_MIN : (l > FIR_MAX ? FIR_MAX : samples_of(l));
  // Round N down to a power of two; the remainder lengthens the delay, which
  // keeps the total latency what the length asked for.
  while ((new_size & (new_size - 1)) != 0) {
    const uint64_t low = new_size & (~new_size + 1);
    new_delay += low;
    new_size -= low;
  }

  std::vector<float> taps;
  if (new_size > 0) {
    const bool norm = c.word("norm");
    if (norm) c.next_line();

    // Magnitude response on the bins 0 .. N/2, linear in Hz between points.
    const size_t n = size_t(new_size);
    std::vector<kiss_fft_cpx> bins(n), impulse(n);
    memset(bins.data(), 0, n * sizeof(kiss_fft_cpx));
    point_reader reader{c};
    point prev{0, 1.0};
    point cur{0, 1.0};
    for (size_t i = 0; i <= n / 2; i++) {
      const double f = double(i) * QUAVEL_SAMPLE_RATE / double(n);
      while (f >= cur.freq) {
        prev = cur;
        point next;
        const int got = reader.next(next);
        if (got < 0) return -1;
        if (got == 0) {
          cur = point{TOP_FREQUENCY, prev.amp};
        } else {
          if (next.freq < prev.freq) return -1;
          cur = next;
        }
      }
      // A point at 0 Hz only starts the list; the first segment is flat.
      const double as = prev.freq == 0 ? cur.amp : prev.amp;
      double a = as + (cur.amp - as) * (f - prev.freq) / (cur.freq - prev.freq);
      if (a > FLT_MAX) a = FLT_MAX;
      if (a < -FLT_MAX) a = -FLT_MAX;
      // Bins 0 and N/2 have no mirror image among the bins left empty, so
      // taking the real part of the one-sided transform would count them
      // twice against the others: a flat response would come out with a
      // raised bass and top. Half weight keeps flat flat.
      if (i == 0 || i == n / 2) a *= 0.5;
      bins[i].r = float(a);
    }

    kiss_fft_cfg cfg = kiss_fft_alloc(int(n), 1, nullptr, nullptr);
    if (cfg == nullptr) return -1;
    kiss_fft(cfg, bins.data(), impulse.data());
    free(cfg);

    // Falling half of a Hann window on the causal half, mirrored: linear
    // phase with a group delay of N/2.
    taps.assign(n, 0.0f);
    const size_t half = n / 2;
    for (size_t j = 0; j < half; j++) {
      const double angle = PI * double(float(j)) / double(half);
      const float w = 0.5f + 0.5f * std::cos(float(angle));
      taps[half + j] = (w / float(n)) * impulse[j].r;
    }
    for (size_t m = 1; m < half; m++) taps[m] = taps[n - m];
    taps[0] = 0.0f;

    if (norm) {
      double s = 0;
      for (size_t k = 0; k < n; k++) s += std::fabs(double(taps[k]));
      if (s != 0) {
        for (size_t k = 0; k < n; k++) taps[k] = float(double(taps[k]) / s);
      }
    }
  }

  // Accepted: install. Same N and D keep the running blocks and rings, so a
  // new response takes over without a gap.
  if (new_size != size || new_delay != delay) {
    cleanup();
    if (new_size > 0) {
      kernel = new float[new_size];
      in_left = new float[new_size]();
      in_right = new float[new_size]();
      out_left = new float[2 * new_size]();
      out_right = new float[2 * new_size]();
    }
    if (new_delay > 0) {
      delay_left = new float[new_delay]();
      delay_right = new float[new_delay]();
    }
    size = new_size;
    delay = new_delay;
  }
  if (size > 0) memcpy(kernel, taps.data(), size * sizeof(float));
  return 0;
}

void quavel_filter::doAudio(float *left, float *right, size_t num) {
  if (delay > 0) {
    for (size_t k = 0; k < num; k++) {
      const float l = left[k];
      const float r = right[k];
      left[k] = delay_left[delay_pos];
      right[k] = delay_right[delay_pos];
      delay_left[delay_pos] = l;
      delay_right[delay_pos] = r;
      if (++delay_pos == delay) delay_pos = 0;
    }
  }

  if (size == 0) return;
  const size_t n = size_t(size);
  while (num > 0) {
    size_t c = n - block_pos;
    if (num < c) c = num;
    for (size_t k = 0; k < c; k++) {
      in_left[block_pos + k] = left[k];
      left[k] = out_left[block_pos + k];
      in_right[block_pos + k] = right[k];
      right[k] = out_right[block_pos + k];
    }
    block_pos += c;
    left += c;
    right += c;
    num -= c;

    if (block_pos == n) {
      // N sample pairs of stack scratch; N is at most 4096 (32 KiB).
      float scratch[2 * FIR_MAX];
      float *outs[2] = {out_left, out_right};
      float *ins[2] = {in_left, in_right};
      for (int ch = 0; ch < 2; ch++) {
        float *out = outs[ch];
        memmove(out, out + n, n * sizeof(float));
        memset(out + n, 0, n * sizeof(float));
        if (direct_convolution)
          quavel_convolve_direct(ins[ch], kernel, out, n);
        else
          quavel_convolve(ins[ch], kernel, out, n, scratch);
      }
      block_pos = 0;
    }
  }
}
