#pragma once
// Datagram framing, the message catalogue and the three control payload forms.
// A datagram is one packet sequence byte followed by messages back to back; a
// message is a 4-byte header (length in 32-bit words, type, sequence or
// type-specific byte, acknowledgement) and (length - 1) words of payload.

#include <cstddef>
#include <cstdint>

#define QUAVEL_MAX_PKT 1020          // largest message in bytes (255 words)
#define QUAVEL_MSG_AREA 1024         // bytes reserved for one queued message
#define QUAVEL_DGRAM_BODY 2047       // message bytes after the sequence byte
#define QUAVEL_WALK_END 2046         // a message is processed only if it ends before this offset
#define QUAVEL_SAMPLES_PER_PKT 72    // samples per channel in one data datagram
#define QUAVEL_SAMPLES_PER_TICK 48   // samples per channel in one 1 ms tick
#define QUAVEL_FADER_VALUES_MAX 506  // setFaderValue count limit
#define QUAVEL_FADER_DATA_MAX 1012   // setFaderData byte limit
#define QUAVEL_RAW_DATA_MAX 1016     // setRawData byte limit
#define QUAVEL_MIDI_PER_DGRAM 16     // MIDI bytes a sender puts in one datagram

enum : uint8_t {
  QUAVEL_TYPE_AUDIO_8_BIT_1CH = 1,
  QUAVEL_TYPE_AUDIO_8_BIT_2CH = 2,
  QUAVEL_TYPE_AUDIO_16_BIT_1CH = 3,
  QUAVEL_TYPE_AUDIO_16_BIT_2CH = 4,
  QUAVEL_TYPE_AUDIO_24_BIT_1CH = 5,
  QUAVEL_TYPE_AUDIO_24_BIT_2CH = 6,
  QUAVEL_TYPE_AUDIO_32_BIT_1CH = 7,
  QUAVEL_TYPE_AUDIO_32_BIT_2CH = 8,
  QUAVEL_TYPE_MIDI_PACKET = 61,
  QUAVEL_TYPE_AUDIO_SILENCE = 62,
  QUAVEL_TYPE_ACK = 63,
  QUAVEL_TYPE_CONFIGURE_REQUEST = 64,
  QUAVEL_TYPE_PING_REQUEST = 65,
  QUAVEL_TYPE_PING_REPLY = 66,
  QUAVEL_TYPE_ICON_REQUEST = 67,
  QUAVEL_TYPE_NAME_REQUEST = 68,
  QUAVEL_TYPE_LYRICS_REQUEST = 69,
  QUAVEL_TYPE_LYRICS_REPLY = 70,
  QUAVEL_TYPE_CHAT_REQUEST = 71,
  QUAVEL_TYPE_CHAT_REPLY = 72,
  QUAVEL_TYPE_FADER_GAIN_REQUEST = 73,
  QUAVEL_TYPE_FADER_GAIN_REPLY = 74,
  QUAVEL_TYPE_FADER_PAN_REQUEST = 75,
  QUAVEL_TYPE_FADER_PAN_REPLY = 76,
  QUAVEL_TYPE_FADER_BITS_REQUEST = 77,
  QUAVEL_TYPE_FADER_ICON_REPLY = 79,
  QUAVEL_TYPE_FADER_NAME_REPLY = 80,
  QUAVEL_TYPE_FADER_LEVEL_REPLY = 81,
  QUAVEL_TYPE_FADER_EQ_REQUEST = 82,
  QUAVEL_TYPE_FADER_EQ_REPLY = 83,
  QUAVEL_TYPE_FADER_DISCONNECT_REPLY = 84,
  QUAVEL_TYPE_LOCAL_GAIN_REPLY = 85,
  QUAVEL_TYPE_LOCAL_PAN_REPLY = 86,
  QUAVEL_TYPE_LOCAL_EQ_REPLY = 87,
  QUAVEL_TYPE_PORT_ORDER_REQUEST = 88,
  QUAVEL_TYPE_PORT_ORDER_REPLY = 89,
};

inline bool quavel_type_is_sequenced(uint8_t type) { return type >= 64; }
inline size_t quavel_msg_bytes(const uint8_t *msg) { return size_t(msg[0]) * 4; }

// User-visible format index 0..8 to the audio message type (silence for any
// other index), and back (-1 if none); the label is nullptr outside 0..8.
uint8_t quavel_format_code(int index);
int quavel_format_index(uint8_t code);
const char *quavel_format_label(int index);  // "DISABLE", "1CH@8Bit", ...

// Payload writers. Each writes a complete message (header bytes 2 and 3 zero)
// into msg, which must hold QUAVEL_MSG_AREA bytes, and returns its size in bytes.
// Exceeding the documented limits is an internal error.
size_t setFaderValue(uint8_t *msg, uint8_t type, uint8_t mix, uint8_t index, const float *values,
                     size_t count);
size_t setFaderData(uint8_t *msg, uint8_t type, uint8_t mix, uint8_t index, const uint8_t *bytes, size_t n);
size_t setRawData(uint8_t *msg, uint8_t type, const uint8_t *bytes, size_t n, uint8_t fill);

// Payload readers. msg points at a message inside a buffer that holds at least
// quavel_msg_bytes(msg) bytes; they never read beyond it. values must hold
// QUAVEL_MAX_PKT floats. They return false for payloads that do not parse.
bool getFaderValue(const uint8_t *msg, uint8_t &mix, uint8_t &index, float *values, size_t &count);
bool getFaderData(const uint8_t *msg, uint8_t &mix, uint8_t &index, const uint8_t *&bytes, size_t &n);
bool getRawData(const uint8_t *msg, const uint8_t *&bytes, size_t &n);

// Port order: the 15-entry transmit order written from 15 position scores, and
// its reader, which accepts only a permutation of 0..14 (taken modulo 15).
size_t setPortOrder(uint8_t *msg, const int32_t scores[15]);
bool getPortOrder(const uint8_t *msg, uint8_t order[15]);

// Ping request (length 5): current quavel_ticks in bytes 6..7, password in 8..15,
// flags in byte 16 (2 = multi-port wanted). Ping reply: bytes 6..7 echoed, flags.
size_t quavel_make_ping(uint8_t *msg, uint64_t password, uint8_t flags);
size_t quavel_make_ping_reply(uint8_t *msg, const uint8_t *request, uint8_t flags);
// Flags of a received ping: byte 16 when it is longer than 4 words, else 0.
uint8_t quavel_ping_flags(const uint8_t *request);

// Walks the messages of a 2048-byte datagram buffer from offset 1, stopping at a
// zero length or type byte, or at a message that would not end before byte 2046.
// fn(const uint8_t *msg) is called for each message.
template <typename Fn>
void quavel_walk_messages(const uint8_t *dgram, Fn &&fn) {
  size_t off = 1;
  while (off + 4 <= QUAVEL_WALK_END && dgram[off] != 0 && dgram[off + 1] != 0 &&
         off + size_t(dgram[off]) * 4 < QUAVEL_WALK_END) {
    fn(dgram + off);
    off += size_t(dgram[off]) * 4;
  }
}
