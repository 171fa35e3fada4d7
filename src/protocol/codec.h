#pragma once
// mu-law (mu = 255) sample codes of 8, 16, 24 and 32 bits and the eight audio
// message writers and readers. Decoding uses four 256-entry tables instead of a
// power function, because the server decodes every peer every millisecond.

#include <cstddef>
#include <cstdint>

// One sample. Encoders clamp their input to -1..1 first, so no code wraps; a
// NaN encodes as 0. Decoders take the low bits of their width.
int32_t quavel_encode8(float x);
int32_t quavel_encode16(float x);
int32_t quavel_encode24(float x);
int32_t quavel_encode32(float x);
float quavel_decode8(int32_t v);  // v sign-extended from bit 7
float quavel_decode16(int32_t v);
float quavel_decode24(int32_t v);
float quavel_decode32(int32_t v);

// Writers: a complete audio message (header + samples) for `samples` samples per
// channel into msg (QUAVEL_MSG_AREA bytes); return the message size in bytes.
size_t put8Bit1ChSample(uint8_t *msg, const float *src, size_t samples);
size_t put8Bit2ChSample(uint8_t *msg, const float *left, const float *right, size_t samples);
size_t put16Bit1ChSample(uint8_t *msg, const float *src, size_t samples);
size_t put16Bit2ChSample(uint8_t *msg, const float *left, const float *right, size_t samples);
size_t put24Bit1ChSample(uint8_t *msg, const float *src, size_t samples);
size_t put24Bit2ChSample(uint8_t *msg, const float *left, const float *right, size_t samples);
size_t put32Bit1ChSample(uint8_t *msg, const float *src, size_t samples);
size_t put32Bit2ChSample(uint8_t *msg, const float *left, const float *right, size_t samples);

// Readers: decode the message's samples; return the count per channel. Mono
// readers fill dst (QUAVEL_MAX_PKT floats); stereo readers fill left and right
// (QUAVEL_MAX_PKT / 2 floats each).
size_t get8Bit1ChSample(const uint8_t *msg, float *dst);
size_t get8Bit2ChSample(const uint8_t *msg, float *left, float *right);
size_t get16Bit1ChSample(const uint8_t *msg, float *dst);
size_t get16Bit2ChSample(const uint8_t *msg, float *left, float *right);
size_t get24Bit1ChSample(const uint8_t *msg, float *dst);
size_t get24Bit2ChSample(const uint8_t *msg, float *left, float *right);
size_t get32Bit1ChSample(const uint8_t *msg, float *dst);
size_t get32Bit2ChSample(const uint8_t *msg, float *left, float *right);

// By message type 1..8 (mono types read `left` only / fill `left` only).
// quavel_put_audio returns 0 for a type outside 1..8.
inline bool quavel_audio_is_mono(uint8_t type) { return type >= 1 && type <= 8 && (type & 1); }
size_t quavel_put_audio(uint8_t *msg, uint8_t type, const float *left, const float *right, size_t samples);
size_t quavel_get_audio(const uint8_t *msg, float *left, float *right);
