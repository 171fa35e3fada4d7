#pragma once
// The WAV recorder and player engine. The JACK side (playTap, recordTap) only
// moves frames between the audio block and two one-second rings, under the
// client peer's lock; watchdog() on the main thread moves samples between the
// rings and the files. No widget code: the recording panel owns one, drives it
// with its buttons and a 500 ms timer, and shows what it reports.
//
// Each ring has one producer and one consumer. The watchdog reads both indices
// under the peer lock, then moves samples and publishes only its own index;
// samples are stored before the index that makes them visible.

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>
#include <cstdint>
#include <cstdio>

#define QUAVEL_WAV_HEADER_SIZE 48
#define QUAVEL_RING_SAMPLES 96000  // interleaved left/right, 1 s
#define QUAVEL_SLIDER_MAX 999      // playback position slider range 0..999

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
  bool recording = false;  // the start-record button is lit; write with setRecording
  bool playing = false;    // the start-playback button is lit; write with setPlaying

  // The exact header of every recording; a file plays only if it starts with it.
  static const uint8_t wav_header[QUAVEL_WAV_HEADER_SIZE];
  // Full scale of the 32-bit samples: 2^31 - 256, exact in single precision.
  static constexpr float sample_scale = 2147483392.0f;

  // peer_lock is the client peer's lock, which the JACK side holds around the
  // taps; nullptr when the recorder runs alone (tests).
  explicit quavel_recorder(QMutex *peer_lock = nullptr, QObject *parent = nullptr);
  ~quavel_recorder() override;

  // JACK side, client peer lock held.
  bool playTap(float *left, float *right, size_t n);
  void recordTap(const float *left, const float *right, size_t n);

  // Button states (main thread). Take the peer lock, since the taps read them.
  void setRecording(bool on);
  void setPlaying(bool on);

  // Where recordings live: the writable music location unless overridden.
  QString musicFolder() const;
  void setMusicFolder(const QString &folder);
  QString filePath(const QString &name) const;  // folder + "/" + name

  // "Quavel-dd-MM-yyyy--hh-mm-ss.wav" for the given local time (default: now).
  static QString makeRecordingName(const QDateTime &when = QDateTime::currentDateTime());

  // Opens name in the music folder with mode "w" (writes the header) or "r"
  // (checks the header; *data_length = file size - 48). Returns nullptr on
  // failure; failures that deserve a message are reported through errorMessage.
  FILE *openAudioFile(const QString &name, const char *mode, int64_t *data_length = nullptr);

  // The 500 ms watchdog. selected is the text selected in the file list (the
  // file to play when playback starts).
  void watchdog(const QString &selected);
  // The position slider moved to v (0..999): seeks the open play file.
  void seek(int v);
  // Slider value for the open play file (0 when none).
  int sliderPosition() const;

  // Byte offset of slider value v in a file with data_length bytes of samples:
  // a multiple of 48 bytes from the start of the file (0 means "just after the header").
  static int64_t seekOffset(int64_t data_length, int v);
  // One sample to the file's integer and back; values outside -1..1 saturate.
  static int32_t toFileSample(float x);
  static float fromFileSample(int32_t v);

 signals:
  // A message box for the user: title "ERROR", text as given.
  void errorMessage(const QString &title, const QString &text);
  // The direction switched itself off (start button unlit, stop button lit).
  void recordingStopped();
  void playbackStopped();
  // A new recording file was created: the panel refreshes its file list.
  void fileCreated(const QString &name);
  // Where the position slider should stand; set it with its signals blocked.
  void sliderChanged(int value);

 private:
  void recordWatchdog();
  void playWatchdog(const QString &selected);
  void closeRing(quavel_audio_ring &ring);
  void readIndices(const quavel_audio_ring &ring, uint64_t &read_pos, uint64_t &write_pos) const;
  void publishIndex(uint64_t &index, uint64_t value);

  QMutex *peer_lock_;
  QString music_folder_;                    // empty: the standard location
  int slider_ = 0;                          // last slider value, used to position a newly opened file
  int32_t io_buffer_[QUAVEL_RING_SAMPLES];  // one ring's worth of file samples
};
