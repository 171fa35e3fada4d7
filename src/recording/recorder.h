#pragma once
// The WAV recorder and player engine. The JACK side (playTap, recordTap) only
// moves frames between the audio block and two one-second rings, under the
// client peer's lock; watchdog() on the main thread moves samples between the
// rings and the files. No widget code: the recording panel owns one, drives it
// with its buttons and a 500 ms timer, and shows what it reports.

#include <QObject>
#include <QString>

#include <cstdint>
#include <cstdio>

#define QUAVEL_WAV_HEADER_SIZE 48
#define QUAVEL_RING_SAMPLES 96000  // interleaved left/right, 1 s

struct quavel_audio_ring {
  FILE *file = nullptr;
  int64_t data_length = 0;  // play ring only: bytes of sample data (file size - 48)
  float samples[QUAVEL_RING_SAMPLES];
  uint64_t read_pos = 0;
  uint64_t write_pos = 0;
};

class quavel_recorder : public QObject {
  Q_OBJECT
 public:
  quavel_audio_ring record_ring;
  quavel_audio_ring play_ring;
  bool recording = false;  // the start-record button is lit
  bool playing = false;    // the start-playback button is lit

  quavel_recorder();
  ~quavel_recorder() override;

  // JACK side, client peer lock held.
  bool playTap(float *left, float *right, size_t n);
  void recordTap(const float *left, const float *right, size_t n);
};
