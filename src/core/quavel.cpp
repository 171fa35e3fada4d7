/*
 * Defines the process-wide settings and tick state with their start values, prints diagnostics to
 * standard error, and implements the MIDI byte ring. The ring stores a read position and a fill
 * count, and derives the write position from both, so its methods rely on count never exceeding
 * SIZE.
 */
#include "quavel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t quavel_max_peers = 0;
uint32_t quavel_ncpu = 1;
uint64_t quavel_password = 0;
uint64_t quavel_mixer_password = 0;
int32_t quavel_profile = 0;
uint8_t quavel_no_multi_port = 0;
uint8_t quavel_mute_peer_audio = 0;
const char *quavel_welcome_file = nullptr;
const char *quavel_httpd_host = nullptr;
const char *quavel_httpd_port = nullptr;
int64_t quavel_httpd_conns = 0;
int32_t quavel_socket_buffer_size = 30000;

std::atomic<uint16_t> quavel_ticks{0};
std::atomic<int32_t> quavel_tick_drift{0};

quavel_midi_ring *quavel_midi_rings = nullptr;


void quavel_assert_fail(const char *func, const char *file, int line, const char *cond) {
  fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", cond, func, file, line);
  fflush(stderr);
  abort();
}

void quavel_warn(const char *fmt, ...) {
  // Taken before any stdio call, since those may change errno before strerror reads it.
  const int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", program_invocation_short_name);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, ": %s\n", strerror(saved));
}

void quavel_errx(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", program_invocation_short_name);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(code);
}

void quavel_midi_ring::clear() {
  memset(data, 0, sizeof(data));
  read_pos = 0;
  count = 0;
}

size_t quavel_midi_ring::put(const uint8_t *src, size_t n) {
  // Keeps count within SIZE; beyond it the unsigned subtraction in space() would wrap to a huge
  // value.
  if (n > space())
    n = space();
  // With read_pos 250 and count 10, the first new byte lands at 260 % 256 = 4.
  for (size_t i = 0; i < n; i++)
    data[(read_pos + count + i) % SIZE] = src[i];
  count += n;
  return n;
}

size_t quavel_midi_ring::get(uint8_t *dst, size_t max) {
  size_t n = count < max ? count : max;
  for (size_t i = 0; i < n; i++)
    dst[i] = data[(read_pos + i) % SIZE];
  read_pos = (read_pos + n) % SIZE;
  count -= n;
  return n;
}

void quavel_midi_ring::drain_from(quavel_midi_ring &other) {
  uint8_t tmp[SIZE];
  // tmp holds a whole ring, so this single get empties other; put then keeps the oldest bytes.
  size_t n = other.get(tmp, SIZE);
  put(tmp, n);
}
