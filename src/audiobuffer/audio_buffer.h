#pragma once
// One channel of elastic 48 kHz audio between a producer and a consumer on
// different clocks. Reads never fail (concealment fills a shortage), the fill
// level is watched over a window of 32 observations, and on request the stored
// content is time-stretched towards the target level. No lock, no allocation:
// the owner serialises its one writer and one reader with its peer lock.

#include <cstddef>
#include <cstdint>

#define QUAVEL_AUDIO_BUFFER_SIZE 1536  // samples (32 ms)
#define QUAVEL_AUDIO_HISTORY 48        // samples (1 ms)
#define QUAVEL_AUDIO_LEVELS 32         // fill-level observations in the window

// Jitter setting in milliseconds to the stored sample count (192..768).
uint16_t quavel_jitter_samples(int ms);

class quavel_audio_buffer {
 public:
  enum fill_state { low, ok, high };

  float samples[QUAVEL_AUDIO_BUFFER_SIZE];
  float history[QUAVEL_AUDIO_HISTORY];
  uint64_t read_pos;
  uint64_t total;
  uint16_t fade;
  uint16_t history_pos;
  uint16_t jitter;
  uint16_t level_pos;
  uint16_t levels[QUAVEL_AUDIO_LEVELS];
  uint16_t level_max;
  uint16_t level_min;
  bool adjust_request;

  quavel_audio_buffer();

  void addSamples(const float *src, size_t num);
  void remSamples(float *dst, size_t num);
  void concealSamples(size_t num);
  void doAdjustBuffer(int adjust);
  void requestAdjust() { adjust_request = true; }
  int pendingAdjust() const;
  fill_state fillState() const;
  void clear();  // keeps jitter
  bool empty() const { return total == 0; }

 private:
  void recordLevel(uint16_t v);
  void recordLevels(size_t num);  // the consumer's view of the fill level, before a read
  void regenerateHistory();
};
