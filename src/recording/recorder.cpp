/*
 * Records the client's audio to WAV files and mixes a chosen recording back in, with one sample
 * ring per direction between the audio callback and the disk. While recording, recordTap fills
 * record_ring and recordWatchdog converts its samples to integers and writes them out; while
 * playing, playWatchdog reads ahead into play_ring and playTap adds those samples to the block.
 * The button setters only change flags, and the next watchdog pass opens or closes the file to
 * match. File access happens outside the peer lock, so a slow disk does not hold up the audio
 * side.
 */
#include "recording/recorder.h"

#include <sys/types.h>

#include <QFile>
#include <QMutexLocker>
#include <QStandardPaths>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Frames are two interleaved samples; the JACK side moves whole frames.
constexpr uint64_t FRAME = 2;

// Wraps 95998 to 0, so a position that starts even stays even and points at a left sample.
uint64_t next_frame(uint64_t pos) { return pos + FRAME >= QUAVEL_RING_SAMPLES ? 0 : pos + FRAME; }
uint64_t next_sample(uint64_t pos) { return pos + 1 >= QUAVEL_RING_SAMPLES ? 0 : pos + 1; }

// Locks the peer lock when there is one.
class optional_locker {
 public:
  explicit optional_locker(QMutex *m) : m_(m) {
    if (m_) m_->lock();
  }
  ~optional_locker() {
    if (m_) m_->unlock();
  }

 private:
  QMutex *m_;
};

}  // namespace

// RIFF header of a 48 kHz stereo 32-bit integer PCM file. The sizes are never
// patched when a recording stops; the real length is the file size minus 48.
const uint8_t quavel_recorder::wav_header[QUAVEL_WAV_HEADER_SIZE] = {
    'R',  'I',  'F',  'F',   // RIFF chunk
    0x00, 0x00, 0x00, 0x00,  // RIFF size: left at 0
    'W',  'A',  'V',  'E',   //
    'f',  'm',  't',  ' ',   // fmt chunk
    0x14, 0x00, 0x00, 0x00,  // fmt size 20
    0x01, 0x00,              // format tag 1: integer PCM
    0x02, 0x00,              // 2 channels
    0x80, 0xBB, 0x00, 0x00,  // 48000 Hz
    0x00, 0xDC, 0x05, 0x00,  // 384000 bytes per second
    0x08, 0x00,              // 8 bytes per frame
    0x20, 0x00,              // 32 bits per sample
    0x00, 0x00, 0x00, 0x00,  // rest of the 20-byte fmt chunk
    'd',  'a',  't',  'a',   // data chunk
    0x00, 0xF0, 0xFF, 0x7F,  // data size 0x7FFFF000: "as long as the file"
};

quavel_recorder::quavel_recorder(QMutex *peer_lock, QObject *parent)
    : QObject(parent), peer_lock_(peer_lock) {}

quavel_recorder::~quavel_recorder() {
  if (record_ring.file != nullptr) fclose(record_ring.file);
  if (play_ring.file != nullptr) fclose(play_ring.file);
}

// Adds to the block instead of overwriting it. If the ring runs dry, the rest of the block stays
// as it was and the result is still true: it reports that playback is on, not that samples were
// delivered.
bool quavel_recorder::playTap(float *left, float *right, size_t n) {
  if (!playing) return false;
  quavel_audio_ring &r = play_ring;
  for (size_t i = 0; i < n && r.read_pos != r.write_pos; i++) {
    left[i] += r.samples[r.read_pos];
    right[i] += r.samples[r.read_pos + 1];
    r.read_pos = next_frame(r.read_pos);
  }
  return true;
}

void quavel_recorder::recordTap(const float *left, const float *right, size_t n) {
  if (!recording) return;
  quavel_audio_ring &r = record_ring;
  for (size_t i = 0; i < n; i++) {
    // One frame stays unused, because equal positions mean an empty ring.
    const uint64_t next = next_frame(r.write_pos);
    if (next == r.read_pos) break;  // full: the watchdog is more than a second late, the rest is lost
    r.samples[r.write_pos] = left[i];
    r.samples[r.write_pos + 1] = right[i];
    r.write_pos = next;
  }
}

void quavel_recorder::setRecording(bool on) {
  optional_locker l(peer_lock_);
  recording = on;
}

void quavel_recorder::setPlaying(bool on) {
  optional_locker l(peer_lock_);
  playing = on;
}

QString quavel_recorder::musicFolder() const {
  if (!music_folder_.isEmpty()) return music_folder_;
  return QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
}

void quavel_recorder::setMusicFolder(const QString &folder) { music_folder_ = folder; }

QString quavel_recorder::filePath(const QString &name) const { return musicFolder() + "/" + name; }

QString quavel_recorder::makeRecordingName(const QDateTime &when) {
  return QStringLiteral("Quavel-") + when.toString(QStringLiteral("dd-MM-yyyy--hh-mm-ss")) +
         QStringLiteral(".wav");
}

FILE *quavel_recorder::openAudioFile(const QString &name, const char *mode, int64_t *data_length) {
  const QString path = filePath(name);
  FILE *f = fopen(QFile::encodeName(path).constData(), mode);
  if (f == nullptr) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    emit errorMessage(
        QStringLiteral("ERROR"),
        QStringLiteral("Cannot open file %1: %2").arg(path, QString::fromLocal8Bit(strerror(err))));
    return nullptr;
  }
  if (mode[0] == 'w') {
    if (fwrite(wav_header, 1, sizeof(wav_header), f) != sizeof(wav_header)) {
      fclose(f);
      return nullptr;
    }
    return f;
  }

  uint8_t header[QUAVEL_WAV_HEADER_SIZE];
  // The whole header can be compared, sizes included, because it is the same constant in each
  // recording.
  if (fread(header, 1, sizeof(header), f) != sizeof(header) ||
      memcmp(header, wav_header, sizeof(header)) != 0) {
    emit errorMessage(QStringLiteral("ERROR"),
                      QStringLiteral("Cannot open file %1 or unsupported audio format").arg(path));
    fclose(f);
    return nullptr;
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    fclose(f);
    return nullptr;
  }
  const int64_t length = int64_t(ftello(f)) - QUAVEL_WAV_HEADER_SIZE;
  if (length <= 0) {  // header only: nothing to play, and nothing worth a message
    fclose(f);
    return nullptr;
  }
  fseeko(f, QUAVEL_WAV_HEADER_SIZE, SEEK_SET);
  if (data_length != nullptr) *data_length = length;
  return f;
}

// The range checks precede the cast because converting a float outside the int32_t range is
// undefined. 0.5 becomes 1073741696, while 1.5 saturates at 2147483392.
int32_t quavel_recorder::toFileSample(float x) {
  if (!(x == x)) return 0;  // NaN carries no level
  const float v = x * sample_scale;
  if (v >= sample_scale) return int32_t(sample_scale);
  if (v <= -sample_scale) return -int32_t(sample_scale);
  return int32_t(v);  // truncates towards zero
}

float quavel_recorder::fromFileSample(int32_t v) {
  const int32_t limit = int32_t(sample_scale);
  if (v > limit) v = limit;
  if (v < -limit) v = -limit;
  return float(v) / sample_scale;
}

// Multiplies before dividing to keep precision, then rounds down to 48 bytes. With 384000 bytes
// and v = 500 this gives 192192. As 48 is a multiple of the 8-byte frame and the samples start at
// byte 48, the offset falls on a left sample.
int64_t quavel_recorder::seekOffset(int64_t data_length, int v) {
  return data_length * v / QUAVEL_SLIDER_MAX / QUAVEL_WAV_HEADER_SIZE * QUAVEL_WAV_HEADER_SIZE;
}

// Moves only the file position; samples already in the ring are still played first. The value is
// stored even without an open file, because playWatchdog passes it back in after opening one.
void quavel_recorder::seek(int v) {
  slider_ = v;
  quavel_audio_ring &r = play_ring;
  if (r.file == nullptr || r.data_length == 0) return;
  const int64_t offset = seekOffset(r.data_length, v);
  fseeko(r.file, offset != 0 ? offset : QUAVEL_WAV_HEADER_SIZE, SEEK_SET);
}

int quavel_recorder::sliderPosition() const {
  const quavel_audio_ring &r = play_ring;
  if (r.file == nullptr || r.data_length == 0) return 0;
  // This is the read-ahead position, which leads what is heard by whatever the ring still holds.
  int64_t p = (int64_t(ftello(r.file)) - QUAVEL_WAV_HEADER_SIZE) * QUAVEL_SLIDER_MAX / r.data_length;
  if (p < 0) p = 0;
  if (p > QUAVEL_SLIDER_MAX) p = QUAVEL_SLIDER_MAX;
  return int(p);
}

// Both positions come from one locked snapshot. The tap may move its own index afterwards, but
// that only adds samples to write or room to fill, so counts based on the snapshot stay valid.
void quavel_recorder::readIndices(const quavel_audio_ring &ring, uint64_t &read_pos,
                                  uint64_t &write_pos) const {
  optional_locker l(peer_lock_);
  read_pos = ring.read_pos;
  write_pos = ring.write_pos;
}

// The lock makes the samples stored before this point visible to the JACK side.
void quavel_recorder::publishIndex(uint64_t &index, uint64_t value) {
  optional_locker l(peer_lock_);
  index = value;
}

// Needs an open file. Zeroing both positions discards what is left in the ring, so the next file
// starts with an empty one.
void quavel_recorder::closeRing(quavel_audio_ring &ring) {
  fclose(ring.file);
  optional_locker l(peer_lock_);
  ring.file = nullptr;
  ring.data_length = 0;
  ring.read_pos = 0;
  ring.write_pos = 0;
}

// The order is open, drain, close: after recording is switched off, one more pass writes the
// remaining samples before the file is closed.
void quavel_recorder::recordWatchdog() {
  quavel_audio_ring &r = record_ring;
  if (recording && r.file == nullptr) {
    const QString name = makeRecordingName();
    FILE *f = openAudioFile(name, "w");
    if (f != nullptr) {
      r.file = f;
      emit fileCreated(name);
    } else {
      setRecording(false);
      emit recordingStopped();
    }
  }

  if (r.file != nullptr) {
    uint64_t read_pos, write_pos;
    readIndices(r, read_pos, write_pos);
    // Adding the ring size undoes the unsigned wrap: read 95000 and write 1000 give 2000 samples.
    const size_t n = size_t((write_pos - read_pos + QUAVEL_RING_SAMPLES) % QUAVEL_RING_SAMPLES) & ~size_t(1);
    for (size_t i = 0; i < n; i++) {
      io_buffer_[i] = toFileSample(r.samples[read_pos]);
      read_pos = next_sample(read_pos);
    }
    // An empty ring gives n = 0, which does not count as a failed write.
    if (fwrite(io_buffer_, sizeof(int32_t), n, r.file) < n) {
      // Disk full or similar: what was written stays playable.
      setRecording(false);
      closeRing(r);
      emit recordingStopped();
    } else {
      // Published only after the write, so recordTap cannot reuse these slots while they are being
      // copied.
      publishIndex(r.read_pos, read_pos);
    }
  }

  if (!recording && r.file != nullptr) {
    fflush(r.file);
    closeRing(r);
  }
}

void quavel_recorder::playWatchdog(const QString &selected) {
  quavel_audio_ring &r = play_ring;
  if (playing) {
    if (r.file == nullptr) {
      FILE *f = nullptr;
      int64_t length = 0;
      if (!selected.isEmpty()) f = openAudioFile(selected, "r", &length);
      if (f != nullptr) {
        r.file = f;
        r.data_length = length;
        // Must follow the data_length assignment, because seek does nothing while the length is 0.
        seek(slider_);
      } else {
        setPlaying(false);
        emit playbackStopped();
      }
    }

    if (r.file != nullptr) {
      uint64_t read_pos, write_pos;
      readIndices(r, read_pos, write_pos);
      // Leaves one frame free so that a full ring differs from an empty one: equal positions give
      // 95998, and a write position one frame behind the read position gives 0.
      const size_t free =
          size_t((read_pos - write_pos + QUAVEL_RING_SAMPLES - FRAME) % QUAVEL_RING_SAMPLES) & ~size_t(1);
      if (free > 0) {
        size_t got = fread(io_buffer_, sizeof(int32_t), free, r.file);
        // A trailing half frame at the end of the file is dropped: the JACK
        // side only ever takes whole frames.
        got &= ~size_t(1);
        for (size_t i = 0; i < got; i++) {
          const uint64_t next = next_sample(write_pos);
          if (next == read_pos) break;
          r.samples[write_pos] = fromFileSample(io_buffer_[i]);
          write_pos = next;
        }
        publishIndex(r.write_pos, write_pos);
      }
    }
  } else if (r.file != nullptr) {
    closeRing(r);
    slider_ = 0;
  }
}

void quavel_recorder::watchdog(const QString &selected) {
  recordWatchdog();
  playWatchdog(selected);
  // Comes after playWatchdog, which may still need the old slider_ value to position a newly
  // opened file.
  slider_ = sliderPosition();
  emit sliderChanged(slider_);
}
