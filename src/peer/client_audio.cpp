// The JACK side of the client peer: what happens to each audio block, and the
// assembly of complete MIDI events from the bytes the server sent.

#include <QMutexLocker>
#include <cmath>
#include <cstring>

#include "core/quavel.h"
#include "httpd/httpd.h"
#include "core/limiter.h"
#include "peer/client_peer.h"
#include "recording/recorder.h"

namespace {

// Blocks are processed in pieces of at most this many frames, so the dry copy
// of the local monitor fits a fixed stack array whatever period JACK chooses.
constexpr size_t CHUNK_FRAMES = 1024;

// These bits of local_bits combine freely. Muting the input silences the uplink but not the local
// monitor, muting the mix silences the server's sound but not the monitor, and the third flips the
// monitor's polarity.
constexpr uint8_t LOCAL_MUTE_INPUT = 1;
constexpr uint8_t LOCAL_MUTE_MIX = 2;
constexpr uint8_t LOCAL_INVERT = 4;

bool effect_playing(const quavel_sound_effect &e) { return e.pos < e.len; }

void zero(float *left, float *right, size_t n) {
  std::memset(left, 0, n * sizeof(float));
  std::memset(right, 0, n * sizeof(float));
}

// USB MIDI 1.0 event size by code index number.
int event_length(uint8_t cin) {
  // The default covers 3, 4, 7, 8 to 11 and 14; code 5 is a lone F6 or a SysEx tail of just F7.
  switch (cin) {
    case 2:
    case 6:
    case 12:
    case 13:
      return 2;
    case 5:
    case 15:
      return 1;
    default:
      return 3;
  }
}

}  // namespace

// Advances every playing effect by one sample, so it must be called exactly once per output frame,
// with the result shared by both channels.
float quavel_client_peer::next_effect_sample() {
  float e = 0;
  for (auto &fx : effects) {
    if (effect_playing(fx)) e += fx.samples[fx.pos++] * fx.volume;
  }
  return e;
}

// Holds the lock for the whole block and tests the connection once, so all pieces take the same
// path. A period of 2500 frames is handled as 1024, 1024 and 452.
void quavel_client_peer::audio_process(float *left, float *right, size_t n) {
  QMutexLocker locker(&lock);
  const bool online = connected();
  for (size_t off = 0; off < n; off += CHUNK_FRAMES) {
    const size_t k = n - off < CHUNK_FRAMES ? n - off : CHUNK_FRAMES;
    if (online)
      process_connected(left + off, right + off, k);
    else
      process_disconnected(left + off, right + off, k);
  }
}

void quavel_client_peer::process_connected(float *left, float *right, size_t n) {
  // The meter only rises here, up to 1; fmax passes over a NaN sample.
  float peak_l = input_level[0], peak_r = input_level[1];
  for (size_t i = 0; i < n; i++) {
    peak_l = std::fmax(peak_l, std::fabs(left[i]));
    peak_r = std::fmax(peak_r, std::fabs(right[i]));
  }
  input_level[0] = std::fmin(peak_l, 1.0f);
  input_level[1] = std::fmin(peak_r, 1.0f);

  float dry_l[CHUNK_FRAMES];
  float dry_r[CHUNK_FRAMES];
  // Copied before mute, equalizer, pan and gain touch the buffers, so the monitor mixed in below
  // is independent of the uplink settings.
  std::memcpy(dry_l, left, n * sizeof(float));
  std::memcpy(dry_r, right, n * sizeof(float));

  // Uplink: what the server hears from us.
  if (local_bits & LOCAL_MUTE_INPUT) zero(left, right, n);
  if (recorder != nullptr) recorder->playTap(left, right, n);
  if (master_eq.size != 0 || master_eq.delay != 0) master_eq.doAudio(left, right, n);

  const float p = master_pan;
  // Panning folds the fading channel into the other. With p = -0.5, left becomes 0.75 L + 0.25 R
  // and right 0.5 R. Left is written first because it needs the unscaled right.
  if (p < 0) {
    for (size_t i = 0; i < n; i++) {
      left[i] = (left[i] * (2 + p) + right[i] * -p) * 0.5f;
      right[i] = right[i] * (1 + p);
    }
  } else if (p > 0) {
    for (size_t i = 0; i < n; i++) {
      // Right still needs the original left after left is overwritten.
      const float l = left[i];
      left[i] = l * (1 - p);
      right[i] = (right[i] * (2 - p) + l * p) * 0.5f;
    }
  }
  // Only attenuation: a server-side gain above unity is not applied to the uplink.
  if (master_gain < 1) {
    const float g = master_gain;
    for (size_t i = 0; i < n; i++) {
      left[i] *= g;
      right[i] *= g;
    }
  }
  quavel_limit(left, right, n, uplink_peak);
  // The uplink has to be stored here, since the same arrays carry the downlink from the next step
  // on.
  local_audio[0].addSamples(left, n);
  local_audio[1].addSamples(right, n);

  // Downlink: the server's mix plus the local monitor.
  in_audio[0].remSamples(left, n);
  in_audio[1].remSamples(right, n);
  if (local_bits & LOCAL_MUTE_MIX) zero(left, right, n);
  if (local_eq.size != 0 || local_eq.delay != 0) local_eq.doAudio(dry_l, dry_r, n);

  const float a = balance[0];
  const float b = balance[1];
  // a scales the monitor and b the server's mix. With a at 0 the branch is skipped and the mix
  // passes without b.
  if (a != 0) {
    const float u = (local_bits & LOCAL_INVERT) ? -a : a;
    const float t = local_pan;
    if (t < 0) {
      for (size_t i = 0; i < n; i++) {
        left[i] = left[i] * b + (dry_l[i] * (2 + t) + dry_r[i] * -t) * 0.5f * u;
        right[i] = right[i] * b + dry_r[i] * (1 + t) * u;
      }
    } else if (t > 0) {
      for (size_t i = 0; i < n; i++) {
        left[i] = left[i] * b + dry_l[i] * (1 - t) * u;
        right[i] = right[i] * b + (dry_r[i] * (2 - t) + dry_l[i] * t) * 0.5f * u;
      }
    } else {
      for (size_t i = 0; i < n; i++) {
        left[i] = left[i] * b + dry_l[i] * u;
        right[i] = right[i] * b + dry_r[i] * u;
      }
    }
  }

  if (n > 0 && (effect_playing(effects[0]) || effect_playing(effects[1]))) {
    for (size_t i = 0; i < n; i++) {
      const float e = next_effect_sample();
      left[i] += e;
      right[i] += e;
    }
  }

  // Exported before the speaker limiter, because the export applies its own limiter with its own
  // peak and leaves these buffers unchanged.
  if (quavel_httpd_conns != 0) quavel_httpd_export(left, right, n);
  quavel_limit(left, right, n, speaker_peak);
  if (recorder != nullptr) recorder->recordTap(left, right, n);
}

void quavel_client_peer::process_disconnected(float *left, float *right, size_t n) {
  // Read before the samples advance, so the piece in which an effect ends still counts as having
  // effects at the limiter below.
  const bool effects_on = effect_playing(effects[0]) || effect_playing(effects[1]);
  // Without a server the recording holds the local input.
  if (recorder != nullptr) recorder->recordTap(left, right, n);
  if (!effects_on) {
    zero(left, right, n);
  } else {
    for (size_t i = 0; i < n; i++) left[i] = right[i] = next_effect_sample();
  }
  const bool player_on = recorder != nullptr && recorder->playTap(left, right, n);
  // Limits only when effects and player sound together.
  if (n > 0 && effects_on && player_on) quavel_limit(left, right, n, speaker_peak);
}

// Returns the length of one event in out, or 0 once the ring is empty. An unfinished message stays
// in midi_parse for the next call.
int quavel_client_peer::midi_next_event(uint8_t out[3]) {
  QMutexLocker locker(&lock);

  if (noteoff_pending) {
    out[0] = noteoff_echo[0];
    out[1] = noteoff_echo[1];
    out[2] = 0;
    noteoff_pending = false;
    return 3;
  }

  // State 0 expects no data, 1 the only data byte, 2 and 3 the first and second of two, and 4 to 6
  // the SysEx byte for P[1] to P[3].
  uint8_t &s = midi_parse.state;
  uint8_t *P = midi_parse.packet;
  while (midi_ring.count != 0) {
    uint8_t c;
    midi_ring.get(&c, 1);

    const uint8_t *event = nullptr;  // code index, then the MIDI bytes
    if (c >= 0xF8) {
      // Real-time bytes may sit inside any other message and do not disturb it.
      uint8_t *R = midi_parse.realtime;
      R[0] = 15;
      R[1] = c;
      R[2] = R[3] = 0;
      event = R;
    } else if (c == 0xF0) {
      P[1] = c;
      s = 5;
    } else if (c == 0xF1 || c == 0xF3) {
      P[1] = c;
      s = 1;
    } else if (c == 0xF2) {
      P[1] = c;
      s = 2;
    } else if (c == 0xF4 || c == 0xF5) {
      s = 0;
    } else if (c == 0xF6) {
      P[0] = 5;
      P[1] = c;
      s = 0;
      event = P;
    } else if (c == 0xF7) {
      // The state tells how many SysEx bytes wait. F0 01 02 03 F7 gives F0 01 02 first, then 03 F7
      // from state 5. Outside SysEx, F7 yields nothing.
      if (s == 6) {
        P[0] = 7;
        P[3] = c;
        event = P;
      } else if (s == 5) {
        P[0] = 6;
        P[2] = c;
        event = P;
      } else if (s == 4) {
        P[0] = 5;
        P[1] = c;
        event = P;
      }
      s = 0;
    } else if (c >= 0x80) {
      P[1] = c;
      s = (c >= 0xC0 && c <= 0xDF) ? 1 : 2;
    } else {
      switch (s) {
        case 1:
          P[2] = c;
          if (P[1] < 0xF0) {
            P[0] = P[1] >> 4;  // running status: stay in state 1
          } else {
            P[0] = 2;
            s = 0;
          }
          event = P;
          break;
        case 2:
          P[2] = c;
          s = 3;
          break;
        case 3:
          P[3] = c;
          // P[1] keeps the status, so 90 3C 40 3E 40 yields 90 3C 40 and then 90 3E 40. System
          // messages from F0 up have no running status and return to state 0.
          if (P[1] < 0xF0) {
            P[0] = P[1] >> 4;
            s = 2;
          } else {
            P[0] = 3;
            s = 0;
          }
          event = P;
          break;
        case 4:
          P[1] = c;
          s = 5;
          break;
        case 5:
          P[2] = c;
          s = 6;
          break;
        case 6:
          P[3] = c;
          P[0] = 4;
          s = 4;
          event = P;
          break;
        default:
          break;  // a data byte without a status: dropped
      }
    }

    if (event != nullptr) {
      const int len = event_length(event[0]);
      std::memcpy(out, event + 1, size_t(len));
      // Each note-off is sent twice: 80 3C 40 now, 80 3C 00 on the next call, ahead of anything in
      // the ring.
      if (len == 3 && (out[0] & 0xF0) == 0x80) {
        noteoff_echo[0] = out[0];
        noteoff_echo[1] = out[1];
        noteoff_echo[2] = 0;
        noteoff_pending = true;
      }
      return len;
    }
  }
  return 0;
}
