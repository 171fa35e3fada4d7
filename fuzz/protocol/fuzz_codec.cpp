// Arbitrary floats through the four encoders and arbitrary codes through the
// decoders: codes stay within their width, decoding never leaves -1..1 by more
// than the one extra step of the most negative code, and a round trip keeps
// the sign and lands close to the (clamped) input.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "protocol/codec.h"

namespace {

void check(float x, int32_t code, int32_t max, float back, float tol) {
  if (code > max || code < -max) abort();
  if (!std::isfinite(back) || std::fabs(back) > 1.0f + 1e-6f) abort();
  if (std::isnan(x)) return;
  const float clamped = x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
  // The law's step grows with the magnitude: relative error plus a floor.
  if (std::fabs(back - clamped) > tol * (std::fabs(clamped) + 1.0f / 255.0f)) abort();
  if (back != 0.0f && (back < 0) != (clamped < 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 4 <= size; i += 4) {
    float x;
    memcpy(&x, data + i, 4);
    int32_t c8 = quavel_encode8(x), c16 = quavel_encode16(x), c24 = quavel_encode24(x),
            c32 = quavel_encode32(x);
    check(x, c8, 127, quavel_decode8(c8), 0.05f);
    check(x, c16, 32767, quavel_decode16(c16), 2e-4f);
    check(x, c24, 8388607, quavel_decode24(c24), 1e-5f);
    check(x, c32, 2147483647, quavel_decode32(c32), 1e-5f);

    int32_t v;
    memcpy(&v, data + i, 4);
    for (float y : {quavel_decode8(v), quavel_decode16(v), quavel_decode24(v), quavel_decode32(v)}) {
      if (!std::isfinite(y) || std::fabs(y) > 1.05f) abort();
    }
  }
  return 0;
}
