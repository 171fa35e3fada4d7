// Any filter text of up to 255 bytes: parsed, installed over a running filter
// and run for a few blocks. Nothing may crash, hang, over-read or allocate
// beyond the clamped sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filter/filter.h"

namespace {

constexpr uint64_t FIR_MAX = 4096;
constexpr uint64_t DELAY_MAX = 48000 + FIR_MAX - 1;  // clamped delay plus the remainder of rounding N down

void check(const quavel_filter &f) {
  if (f.size != 0 && (f.size < 8 || f.size > FIR_MAX || (f.size & (f.size - 1)) != 0)) abort();
  if (f.delay > DELAY_MAX) abort();
  if ((f.size != 0) != (f.kernel != nullptr) || (f.delay != 0) != (f.delay_left != nullptr)) abort();
}

void run(quavel_filter &f) {
  float left[100], right[100];
  for (int i = 0; i < 100; i++) left[i] = right[i] = (i % 7) * 0.1f - 0.3f;
  f.doAudio(left, right, 48);
  f.doAudio(left + 48, right + 48, 52);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > QUAVEL_FILTER_TEXT_MAX) return 0;
  // Exactly size + 1 bytes, so that a read past the NUL hits the heap redzone.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  quavel_filter f;
  f.init(text);
  check(f);
  run(f);

  // Over a running filter: accepted texts rebuild, rejected ones change nothing.
  quavel_filter g;
  g.init("filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n");
  run(g);
  const uint64_t n = g.size, d = g.delay;
  if (g.init(text) != 0 && (g.size != n || g.delay != d)) abort();
  check(g);
  run(g);

  free(text);
  return 0;
}
