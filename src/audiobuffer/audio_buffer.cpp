#include "audiobuffer/audio_buffer.h"

#include <cstring>

#include "core/quavel.h"

namespace {

constexpr size_t CAPACITY = QUAVEL_AUDIO_BUFFER_SIZE;
constexpr size_t HISTORY = QUAVEL_AUDIO_HISTORY;
constexpr size_t LEVELS = QUAVEL_AUDIO_LEVELS;

// Per-sample gain of concealed audio: e-folds in 6000 samples (125 ms), so a
// long dropout fades smoothly to silence instead of droning on.
constexpr float CONCEAL_DECAY = 6000.0f;

// Jitter settings above this many milliseconds give the largest window.
constexpr int JITTER_MS_MAX = 17;
constexpr uint16_t JITTER_SAMPLES_MIN = 192;  // 4 ms
constexpr uint16_t JITTER_SAMPLES_MAX = 768;  // 16 ms

// Insertion sort: bounded work on 48 values, no allocation, and well defined
// even when the history holds NaNs (std::sort needs a strict weak order).
void sort_history(float *v, bool ascending) {
  for (size_t i = 1; i < HISTORY; i++) {
    const float x = v[i];
    size_t j = i;
    while (j > 0 && (ascending ? v[j - 1] > x : v[j - 1] < x)) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = x;
  }
}

}  // namespace

uint16_t quavel_jitter_samples(int ms) {
  // Checked before multiplying so that absurd settings cannot overflow.
  if (ms >= JITTER_MS_MAX) return JITTER_SAMPLES_MAX;
  const int samples = ms * (QUAVEL_SAMPLE_RATE / 1000);
  if (samples <= JITTER_SAMPLES_MIN) return JITTER_SAMPLES_MIN;
  return static_cast<uint16_t>(samples);
}

quavel_audio_buffer::quavel_audio_buffer() {
  jitter = JITTER_SAMPLES_MAX;
  clear();
}

void quavel_audio_buffer::clear() {
  memset(samples, 0, sizeof(samples));
  memset(history, 0, sizeof(history));
  read_pos = 0;
  total = 0;
  fade = HISTORY;
  history_pos = 0;
  level_pos = 0;
  memset(levels, 0, sizeof(levels));
  level_max = 0;
  level_min = CAPACITY;
  adjust_request = false;
}

void quavel_audio_buffer::addSamples(const float *src, size_t num) {
  if (num > CAPACITY - total) num = CAPACITY - total;
  size_t w = (read_pos + total) % CAPACITY;

  while (num > 0) {
    const size_t chunk = (CAPACITY - w < num) ? CAPACITY - w : num;
    float *dst = samples + w;

    if (fade > 0) {
      // Fade over from the history (zeros after a start, the synthesised
      // continuation after a dropout) so that new audio never starts with a step.
      const uint16_t hp = history_pos;
      for (size_t j = 0; j < chunk; j++) {
        const float f = fade / float(HISTORY);
        const float x = src[j];
        const float h = history[(hp + j) % HISTORY];
        dst[j] = f * h + (x - f * x);
        if (fade > 0) fade--;
      }
    } else {
      memcpy(dst, src, chunk * sizeof(float));
    }

    // The last min(chunk, 48) values as stored, oldest first, into the history ring.
    const size_t keep = chunk < HISTORY ? chunk : HISTORY;
    const float *from = dst + chunk - keep;
    const size_t first = (HISTORY - history_pos < keep) ? HISTORY - history_pos : keep;
    memcpy(history + history_pos, from, first * sizeof(float));
    memcpy(history, from + first, (keep - first) * sizeof(float));
    history_pos = uint16_t((history_pos + keep) % HISTORY);

    w += chunk;
    total += chunk;
    src += chunk;
    num -= chunk;
    if (w == CAPACITY)
      w = 0;
    else
      QUAVEL_ASSERT(num == 0);
  }
}

void quavel_audio_buffer::recordLevel(uint16_t v) {
  const size_t s = level_pos % LEVELS;
  const uint16_t old = levels[s];
  levels[s] = v;
  level_pos++;
  if (old == level_min || old == level_max) {
    level_max = 0;
    level_min = CAPACITY;
    for (size_t i = 0; i < LEVELS; i++) {
      if (levels[i] > level_max) level_max = levels[i];
      if (levels[i] < level_min) level_min = levels[i];
    }
  } else if (v < level_min) {
    level_min = v;
  } else if (v > level_max) {
    level_max = v;
  }
}

void quavel_audio_buffer::recordLevels(size_t num) {
  const uint16_t last = levels[uint16_t(level_pos - 1) % LEVELS];
  const uint16_t now = uint16_t(total);
  // Samples arrived since the last read: note the peak.
  if (now != last) recordLevel(now);
  if (total >= num) {
    if (num > 0) recordLevel(uint16_t(total - num));
  } else {
    recordLevel(0);
  }
}

void quavel_audio_buffer::remSamples(float *dst, size_t num) {
  recordLevels(num);

  if (adjust_request) {
    const int a = pendingAdjust();
    // Stretch only from a level at least half way up the observed range, so
    // the correction is not made from a momentary trough.
    if (total >= uint64_t((level_max + level_min) / 2)) {
      doAdjustBuffer(a);
      adjust_request = false;
    }
  }

  while (num > 0) {
    if (total == 0) concealSamples(HISTORY);
    size_t k = CAPACITY - read_pos;
    if (num < k) k = num;
    if (total < k) k = total;
    memcpy(dst, samples + read_pos, k * sizeof(float));
    read_pos += k;
    if (read_pos == CAPACITY) read_pos = 0;
    total -= k;
    num -= k;
    dst += k;
  }
}

int quavel_audio_buffer::pendingAdjust() const {
  const int32_t lmax = level_max;
  const int32_t lmin = level_min;
  if (lmax < lmin) return 0;  // nothing observed yet

  const int32_t w = (int32_t(jitter) > lmax - lmin) ? int32_t(jitter) : lmax - lmin;
  const int32_t h = w / 2;
  if (lmin < h) {
    // Too low: insert, but never so much that the stretched content exceeds the ring.
    const int32_t a = lmin - h;
    const int32_t b = lmax - int32_t(CAPACITY);
    return a > b ? a : b;
  }
  if (3 * h + 96 < lmax) {
    const int32_t a = lmin - h;
    const int32_t b = lmax - 2 * h;
    return a < b ? a : b;
  }
  return 0;
}

quavel_audio_buffer::fill_state quavel_audio_buffer::fillState() const {
  const int32_t lmax = level_max;
  const int32_t lmin = level_min;
  if (lmax < lmin) return ok;
  const int32_t w = (int32_t(jitter) > lmax - lmin) ? int32_t(jitter) : lmax - lmin;
  const int32_t h = w / 2;
  if (h + 48 > lmin) return low;
  if (3 * h + 48 < lmin) return high;
  return ok;
}

void quavel_audio_buffer::doAdjustBuffer(int adjust) {
  const int64_t t = int64_t(total);
  const int64_t t_new = t - adjust;
  if (adjust == 0 || t <= 0 || t_new < 2 || t_new > int64_t(CAPACITY)) return;

  // Unwrap the ring, oldest first; the result is written back from index 0.
  float c[QUAVEL_AUDIO_BUFFER_SIZE];
  size_t num = size_t(t);
  size_t got = 0;
  while (num > 0) {
    size_t k = CAPACITY - read_pos;
    if (num < k) k = num;
    memcpy(c + got, samples + read_pos, k * sizeof(float));
    got += k;
    num -= k;
    read_pos = (read_pos + k) % CAPACITY;
  }
  QUAVEL_ASSERT(num == 0);
  read_pos = 0;

  // The newest sample survives unchanged, so the seam to the next write is clean.
  samples[t_new - 1] = c[t - 1];

  const uint64_t n = uint64_t(t_new - 1);
  const uint64_t m = uint64_t(t - 1);
  for (uint64_t i = 0; i < n;) {
    const uint64_t s = m * i / n;
    uint64_t k = 0;
    uint64_t e;
    for (;;) {
      e = m * (i + 1 + k) / n;
      if (i + k == n - 1 || e != s) break;
      k++;
    }
    const uint64_t run = k + 1;

    float a = 0.0f;
    if (e != s) {
      for (uint64_t j = s; j < e; j++) a += c[j];
      a /= float(e - s);
    }
    const float step = (c[e] - a) / float(run);
    float v = a;
    for (uint64_t j = 0; j < run; j++) {
      samples[i + j] = v;
      v += step;
    }
    i += run;
  }
  total = uint64_t(t_new);
}

void quavel_audio_buffer::regenerateHistory() {
  const size_t p = history_pos;
  float tmp[QUAVEL_AUDIO_HISTORY];
  memcpy(tmp, history, sizeof(tmp));

  float mean = 0.0f;
  for (size_t i = 0; i < HISTORY; i++) mean += tmp[i];
  mean /= float(HISTORY);

  size_t crossings = 0;
  for (size_t i = 1; i < HISTORY; i++) {
    if ((tmp[i - 1] > mean && tmp[i] < mean) || (tmp[i - 1] < mean && tmp[i] > mean)) crossings++;
  }
  const size_t stride = crossings & ~size_t(1);

  const float latest = history[(p + HISTORY - 1) % HISTORY];
  const float previous = history[(p + HISTORY - 2) % HISTORY];
  sort_history(tmp, previous > latest);

  size_t e = HISTORY - 1;
  for (size_t i = 0; i < HISTORY; i++) {
    if (tmp[i] == latest) {
      e = i;
      break;
    }
  }

  // Walk back and forth through the sorted amplitudes. The walk is laid down
  // from slot history_pos on, where concealment starts reading, so that the
  // synthesised audio continues from the latest sample instead of jumping into
  // the middle of the walk. The walk has a period dividing 48 (the stride is
  // even), so the ring reads as one seamless waveform.
  for (size_t k = 0; k < HISTORY; k++) {
    const size_t v = (e + stride * (k + 1)) % (2 * HISTORY);
    history[(p + k) % HISTORY] = v < HISTORY ? tmp[v] : tmp[2 * HISTORY - 1 - v];
  }
}

void quavel_audio_buffer::concealSamples(size_t num) {
  regenerateHistory();

  if (num > CAPACITY - total) num = CAPACITY - total;
  size_t w = (read_pos + total) % CAPACITY;

  while (num > 0) {
    const size_t chunk = (CAPACITY - w < num) ? CAPACITY - w : num;
    float g = 1.0f;
    for (size_t j = 0; j < chunk; j++) {
      g = g - g / CONCEAL_DECAY;
      samples[w + j] = history[(history_pos + j) % HISTORY] * g;
    }
    history_pos = (history_pos + chunk) % HISTORY;
    // The history keeps the attenuation, so repeated concealment keeps decaying.
    for (size_t i = 0; i < HISTORY; i++) history[i] *= g;
    w += chunk;
    fade = HISTORY;
    total += chunk;
    num -= chunk;
    if (w == CAPACITY) w = 0;
  }
}
