#include "protocol/codec.h"

#include <cmath>
#include <cstring>

#include "core/quavel.h"
#include "protocol/protocol.h"

namespace {

// Largest positive code of each width.
constexpr int32_t M8 = 127;
constexpr int32_t M16 = 32767;
constexpr int32_t M24 = 8388607;
constexpr int32_t M32 = 2147483647;

// Encoder scales M / ln 256 as the single-precision values every peer uses;
// a different rounding here would shift codes by one against other peers.
constexpr float S8 = 22.902784f;     // 0x41B738E7
constexpr float S16 = 5909.0986f;    // 0x45B8A8CA
constexpr float S24 = 1512775.25f;   // 0x49B8AA3A
constexpr float S32 = 387270496.0f;  // 0x4DB8AA3B

// Decoder multipliers: a magnitude of the width to the 4.28 fixed-point
// exponent c, so that 2^(c / 2^28) = 256^(m / M). Full scale gives c = 2^31.
constexpr float K8 = 16909320.0f;
constexpr float K16 = 65538.0f;
constexpr float K24 = 256.00003f;  // nearest float to 2^31 / 8388607

constexpr float POS = 1.0f / 255.0f;
constexpr float NEG = -1.0f / 255.0f;

// 2^(c / 2^28) as the product of four look-ups, one per byte of c. Built
// before main so that the real-time decoders never call exp2f.
struct exp_tables {
  float t0[256], t1[256], t2[256], t3[256];
  exp_tables() {
    for (int i = 0; i < 256; i++) {
      const float x = float(i);
      t0[i] = exp2f(x / 16.0f);
      t1[i] = exp2f(x / 4096.0f);
      t2[i] = exp2f(x / 1048576.0f);
      t3[i] = exp2f(x / 268435456.0f);
    }
  }
};
const exp_tables tables;

inline float expand(uint32_t c) {
  return tables.t0[c >> 24] * tables.t1[(c >> 16) & 255] * tables.t2[(c >> 8) & 255] * tables.t3[c & 255];
}

// Natural logarithm of v in [1, 256], correctly rounded to single precision
// (but for near-ties too rare to meet). libm's logf is about as exact but is
// an opaque call per sample; this form is branch-free and vectorizes, which
// keeps the encoders within the tick's budget. v = m * 2^e with m folded into
// [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172,
// whose series to s^13 is exact to about 1e-13 in double precision.
inline float ln_1_256(float v) {
  uint32_t u;
  memcpy(&u, &v, sizeof(u));
  int32_t e = int32_t(u >> 23) - 127;
  uint32_t mu = (u & 0x007FFFFF) | 0x3F800000;
  const bool fold = mu > 0x3FB504F3;  // m > sqrt(2): halve it
  mu -= fold ? 0x00800000 : 0;
  e += fold;
  float mf;
  memcpy(&mf, &mu, sizeof(mf));
  const double m = mf;
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  const double series =
      t2 * (1.0 / 3 + t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9 + t2 * (1.0 / 11 + t2 * (1.0 / 13))))));
  return float(double(e) * 0.69314718055994530942 + 2.0 * t * (1.0 + series));
}

// ln(1 + 255 |x|) * S with the sign of x, in single precision. Input is
// limited to -1..1 and a NaN counts as silence, so the product stays within
// -2^31..2^31; zero gives ln 1 = 0 without a branch.
inline float compand(float x, float scale) {
  float a = fabsf(x);
  a = a == a ? (a < 1.0f ? a : 1.0f) : 0.0f;
  return copysignf(ln_1_256(1.0f + 255.0f * a), x) * scale;
}

// Truncation toward zero, held inside -max..max. For 32 bits the product of a
// full-scale sample rounds to 2^31, which has no int32 form.
template <int32_t MAX>
inline int32_t limit(float product) {
  if (MAX == M32) {
    constexpr float below = 2147483520.0f;  // largest float under 2^31
    const float p = product < below ? (product > -below ? product : -below) : below;
    const int32_t code = int32_t(p);
    return product >= 2147483648.0f ? M32 : product <= -2147483648.0f ? -M32 : code;
  }
  const float p = product < float(MAX) ? (product > -float(MAX) ? product : -float(MAX)) : float(MAX);
  return int32_t(p);
}

template <int32_t MAX>
inline int32_t encode(float x, float scale) {
  return limit<MAX>(compand(x, scale));
}

// One block of codes; the loop is kept free of calls and branches so that it
// runs several samples at a time.
template <int32_t MAX>
inline void encode_block(const float *src, size_t stride, int32_t *codes, size_t n, float scale) {
  for (size_t i = 0; i < n; i++) codes[i] = encode<MAX>(src[i * stride], scale);
}

inline void put16(uint8_t *p, int32_t code) {
  p[0] = uint8_t(code);
  p[1] = uint8_t(code >> 8);
}
inline void put24(uint8_t *p, int32_t code) {
  p[0] = uint8_t(code);
  p[1] = uint8_t(code >> 8);
  p[2] = uint8_t(code >> 16);
}
inline void put32(uint8_t *p, int32_t code) {
  const uint32_t u = uint32_t(code);
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p[2] = uint8_t(u >> 16);
  p[3] = uint8_t(u >> 24);
}
inline int32_t get8(const uint8_t *p) { return int8_t(p[0]); }
inline int32_t get16(const uint8_t *p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
inline int32_t get24(const uint8_t *p) {
  const uint32_t u = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  return int32_t(u << 8) >> 8;
}
inline int32_t get32(const uint8_t *p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

inline void header(uint8_t *msg, uint8_t type, size_t words) {
  // Audio messages fit one message area (at most 255 words).
  QUAVEL_ASSERT(words <= 255);
  msg[0] = uint8_t(words);
  msg[1] = type;
  msg[2] = 0;
  msg[3] = 0;
}

// Sample count a reader derives from the length byte; never negative, so a
// zero length yields nothing instead of a huge count.
inline size_t words(const uint8_t *msg) { return msg[0] ? size_t(msg[0]) - 1 : 0; }

// Truncation of f in [0, 2^32) to unsigned through signed conversions only,
// which the block loops can run several at a time: above 2^31, f - 2^31 is
// exact (both lie within a factor of two).
inline uint32_t to_fixed(float f) {
  constexpr float TWO31 = 2147483648.0f;
  constexpr float BELOW = 2147483520.0f;  // largest float under 2^31
  const uint32_t low = uint32_t(int32_t(f < BELOW ? f : BELOW));
  const uint32_t high = uint32_t(int32_t(f >= TWO31 ? f - TWO31 : 0.0f)) + 0x80000000u;
  return f >= TWO31 ? high : low;
}

// sign(v) * (256^(|v| / M) - 1) / 255 through the tables, v sign-extended.
// |v| is taken as a float, which also holds the most negative code's M + 1.
// Branch-free: v = 0 gives c = 0, a product of four ones, and exactly 0.
template <int W>
inline float decode(int32_t v) {
  const float m = fabsf(float(v));
  const float k = W == 8 ? K8 : W == 16 ? K16 : K24;
  const uint32_t c = to_fixed(W == 32 ? m : m * k);
  return (expand(c) - 1.0f) * (v < 0 ? NEG : POS);
}

}  // namespace

// The message writers and readers also exist as AVX2 builds, picked once at
// load time where the processor has it: twice the samples per instruction in
// the encoders' block loops. Both builds compute the same IEEE operations, so
// they produce the same codes and samples.
#if defined(__x86_64__) && defined(__ELF__)
#define QUAVEL_CODEC_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUAVEL_CODEC_CLONES
#endif

int32_t quavel_encode8(float x) { return encode<M8>(x, S8); }
int32_t quavel_encode16(float x) { return encode<M16>(x, S16); }
int32_t quavel_encode24(float x) { return encode<M24>(x, S24); }
int32_t quavel_encode32(float x) { return encode<M32>(x, S32); }

float quavel_decode8(int32_t v) { return decode<8>(int8_t(uint8_t(v))); }
float quavel_decode16(int32_t v) { return decode<16>(int16_t(uint16_t(v))); }
float quavel_decode24(int32_t v) { return decode<24>(int32_t(uint32_t(v) << 8) >> 8); }
float quavel_decode32(int32_t v) { return decode<32>(v); }

// Audio messages: the 4-byte header {length, type, 0, 0}, then the samples,
// little-endian, stereo interleaved left, right. The header is written (and
// its length checked) before any sample, so the code buffers cannot overflow.

QUAVEL_CODEC_CLONES size_t put8Bit1ChSample(uint8_t *msg, const float *src, size_t samples) {
  QUAVEL_ASSERT((samples % 4) == 0);
  const size_t len = samples / 4 + 1;
  header(msg, QUAVEL_TYPE_AUDIO_8_BIT_1CH, len);
  int32_t c[QUAVEL_MAX_PKT];
  encode_block<M8>(src, 1, c, samples, S8);
  for (size_t i = 0; i < samples; i++) msg[4 + i] = uint8_t(c[i]);
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put8Bit2ChSample(uint8_t *msg, const float *left, const float *right,
                                            size_t samples) {
  QUAVEL_ASSERT((samples % 2) == 0);
  const size_t len = samples / 2 + 1;
  header(msg, QUAVEL_TYPE_AUDIO_8_BIT_2CH, len);
  int32_t l[QUAVEL_MAX_PKT / 2], r[QUAVEL_MAX_PKT / 2];
  encode_block<M8>(left, 1, l, samples, S8);
  encode_block<M8>(right, 1, r, samples, S8);
  for (size_t i = 0; i < samples; i++) {
    msg[4 + 2 * i] = uint8_t(l[i]);
    msg[5 + 2 * i] = uint8_t(r[i]);
  }
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put16Bit1ChSample(uint8_t *msg, const float *src, size_t samples) {
  QUAVEL_ASSERT((samples % 2) == 0);
  const size_t len = samples / 2 + 1;
  header(msg, QUAVEL_TYPE_AUDIO_16_BIT_1CH, len);
  int32_t c[QUAVEL_MAX_PKT / 2];
  encode_block<M16>(src, 1, c, samples, S16);
  for (size_t i = 0; i < samples; i++) put16(msg + 4 + 2 * i, c[i]);
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put16Bit2ChSample(uint8_t *msg, const float *left, const float *right,
                                             size_t samples) {
  const size_t len = samples + 1;
  header(msg, QUAVEL_TYPE_AUDIO_16_BIT_2CH, len);
  int32_t l[QUAVEL_MAX_PKT / 4], r[QUAVEL_MAX_PKT / 4];
  encode_block<M16>(left, 1, l, samples, S16);
  encode_block<M16>(right, 1, r, samples, S16);
  for (size_t i = 0; i < samples; i++) {
    put16(msg + 4 + 4 * i, l[i]);
    put16(msg + 6 + 4 * i, r[i]);
  }
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put24Bit1ChSample(uint8_t *msg, const float *src, size_t samples) {
  const size_t len = (3 * samples + 3) / 4 + 1;
  header(msg, QUAVEL_TYPE_AUDIO_24_BIT_1CH, len);
  int32_t c[QUAVEL_MAX_PKT / 3];
  encode_block<M24>(src, 1, c, samples, S24);
  for (size_t i = 0; i < samples; i++) put24(msg + 4 + 3 * i, c[i]);
  // Pad the last word so no stale byte goes on the wire.
  memset(msg + 4 + 3 * samples, 0, len * 4 - 4 - 3 * samples);
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put24Bit2ChSample(uint8_t *msg, const float *left, const float *right,
                                             size_t samples) {
  const size_t len = (6 * samples + 3) / 4 + 1;
  header(msg, QUAVEL_TYPE_AUDIO_24_BIT_2CH, len);
  int32_t l[QUAVEL_MAX_PKT / 6], r[QUAVEL_MAX_PKT / 6];
  encode_block<M24>(left, 1, l, samples, S24);
  encode_block<M24>(right, 1, r, samples, S24);
  for (size_t i = 0; i < samples; i++) {
    put24(msg + 4 + 6 * i, l[i]);
    put24(msg + 7 + 6 * i, r[i]);
  }
  memset(msg + 4 + 6 * samples, 0, len * 4 - 4 - 6 * samples);
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put32Bit1ChSample(uint8_t *msg, const float *src, size_t samples) {
  const size_t len = samples + 1;
  header(msg, QUAVEL_TYPE_AUDIO_32_BIT_1CH, len);
  int32_t c[QUAVEL_MAX_PKT / 4];
  encode_block<M32>(src, 1, c, samples, S32);
  for (size_t i = 0; i < samples; i++) put32(msg + 4 + 4 * i, c[i]);
  return len * 4;
}

QUAVEL_CODEC_CLONES size_t put32Bit2ChSample(uint8_t *msg, const float *left, const float *right,
                                             size_t samples) {
  const size_t len = 2 * samples + 1;
  header(msg, QUAVEL_TYPE_AUDIO_32_BIT_2CH, len);
  int32_t l[QUAVEL_MAX_PKT / 8], r[QUAVEL_MAX_PKT / 8];
  encode_block<M32>(left, 1, l, samples, S32);
  encode_block<M32>(right, 1, r, samples, S32);
  for (size_t i = 0; i < samples; i++) {
    put32(msg + 4 + 8 * i, l[i]);
    put32(msg + 8 + 8 * i, r[i]);
  }
  return len * 4;
}

// Readers derive the count from the length byte alone, so they stay inside
// the message's 4 * length bytes whatever the payload holds.

QUAVEL_CODEC_CLONES size_t get8Bit1ChSample(const uint8_t *msg, float *dst) {
  const size_t num = 4 * words(msg);
  QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
  for (size_t i = 0; i < num; i++) dst[i] = decode<8>(get8(msg + 4 + i));
  return num;
}

QUAVEL_CODEC_CLONES size_t get8Bit2ChSample(const uint8_t *msg, float *left, float *right) {
  const size_t num = 2 * words(msg);
  QUAVEL_ASSERT(num <= (QUAVEL_MAX_PKT / 2));
  for (size_t i = 0; i < num; i++) {
    left[i] = decode<8>(get8(msg + 4 + 2 * i));
    right[i] = decode<8>(get8(msg + 5 + 2 * i));
  }
  return num;
}

QUAVEL_CODEC_CLONES size_t get16Bit1ChSample(const uint8_t *msg, float *dst) {
  const size_t num = 2 * words(msg);
  QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
  for (size_t i = 0; i < num; i++) dst[i] = decode<16>(get16(msg + 4 + 2 * i));
  return num;
}

QUAVEL_CODEC_CLONES size_t get16Bit2ChSample(const uint8_t *msg, float *left, float *right) {
  const size_t num = words(msg);
  QUAVEL_ASSERT(num <= (QUAVEL_MAX_PKT / 2));
  for (size_t i = 0; i < num; i++) {
    left[i] = decode<16>(get16(msg + 4 + 4 * i));
    right[i] = decode<16>(get16(msg + 6 + 4 * i));
  }
  return num;
}

QUAVEL_CODEC_CLONES size_t get24Bit1ChSample(const uint8_t *msg, float *dst) {
  const size_t num = 4 * words(msg) / 3;
  QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
  for (size_t i = 0; i < num; i++) dst[i] = decode<24>(get24(msg + 4 + 3 * i));
  return num;
}

QUAVEL_CODEC_CLONES size_t get24Bit2ChSample(const uint8_t *msg, float *left, float *right) {
  const size_t num = 2 * words(msg) / 3;
  QUAVEL_ASSERT(num <= (QUAVEL_MAX_PKT / 2));
  for (size_t i = 0; i < num; i++) {
    left[i] = decode<24>(get24(msg + 4 + 6 * i));
    right[i] = decode<24>(get24(msg + 7 + 6 * i));
  }
  return num;
}

QUAVEL_CODEC_CLONES size_t get32Bit1ChSample(const uint8_t *msg, float *dst) {
  const size_t num = words(msg);
  QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
  for (size_t i = 0; i < num; i++) dst[i] = decode<32>(get32(msg + 4 + 4 * i));
  return num;
}

QUAVEL_CODEC_CLONES size_t get32Bit2ChSample(const uint8_t *msg, float *left, float *right) {
  const size_t num = words(msg) / 2;
  QUAVEL_ASSERT(num <= (QUAVEL_MAX_PKT / 2));
  for (size_t i = 0; i < num; i++) {
    left[i] = decode<32>(get32(msg + 4 + 8 * i));
    right[i] = decode<32>(get32(msg + 8 + 8 * i));
  }
  return num;
}

size_t quavel_put_audio(uint8_t *msg, uint8_t type, const float *left, const float *right, size_t samples) {
  switch (type) {
    case QUAVEL_TYPE_AUDIO_8_BIT_1CH:
      return put8Bit1ChSample(msg, left, samples);
    case QUAVEL_TYPE_AUDIO_8_BIT_2CH:
      return put8Bit2ChSample(msg, left, right, samples);
    case QUAVEL_TYPE_AUDIO_16_BIT_1CH:
      return put16Bit1ChSample(msg, left, samples);
    case QUAVEL_TYPE_AUDIO_16_BIT_2CH:
      return put16Bit2ChSample(msg, left, right, samples);
    case QUAVEL_TYPE_AUDIO_24_BIT_1CH:
      return put24Bit1ChSample(msg, left, samples);
    case QUAVEL_TYPE_AUDIO_24_BIT_2CH:
      return put24Bit2ChSample(msg, left, right, samples);
    case QUAVEL_TYPE_AUDIO_32_BIT_1CH:
      return put32Bit1ChSample(msg, left, samples);
    case QUAVEL_TYPE_AUDIO_32_BIT_2CH:
      return put32Bit2ChSample(msg, left, right, samples);
    default:
      return 0;
  }
}

size_t quavel_get_audio(const uint8_t *msg, float *left, float *right) {
  switch (msg[1]) {
    case QUAVEL_TYPE_AUDIO_8_BIT_1CH:
      return get8Bit1ChSample(msg, left);
    case QUAVEL_TYPE_AUDIO_8_BIT_2CH:
      return get8Bit2ChSample(msg, left, right);
    case QUAVEL_TYPE_AUDIO_16_BIT_1CH:
      return get16Bit1ChSample(msg, left);
    case QUAVEL_TYPE_AUDIO_16_BIT_2CH:
      return get16Bit2ChSample(msg, left, right);
    case QUAVEL_TYPE_AUDIO_24_BIT_1CH:
      return get24Bit1ChSample(msg, left);
    case QUAVEL_TYPE_AUDIO_24_BIT_2CH:
      return get24Bit2ChSample(msg, left, right);
    case QUAVEL_TYPE_AUDIO_32_BIT_1CH:
      return get32Bit1ChSample(msg, left);
    case QUAVEL_TYPE_AUDIO_32_BIT_2CH:
      return get32Bit2ChSample(msg, left, right);
    default:
      return 0;
  }
}
