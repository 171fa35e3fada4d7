#pragma once
// Process-wide settings, the time base, internal assertions and the MIDI ring.
// Settings are written once by start-up before any second thread exists and are
// read everywhere afterwards without locks.

#include <atomic>
#include <cstddef>
#include <cstdint>

#define QUAVEL_SAMPLE_RATE 48000
#define QUAVEL_DEFAULT_PORT 22124
#define QUAVEL_PEERS_MAX 256

extern uint32_t quavel_max_peers;        // 0 = client mode
extern uint32_t quavel_ncpu;             // threads sharing a server tick, 1..64
extern uint64_t quavel_password;         // join password, 0 = none
extern uint64_t quavel_mixer_password;   // mixer password, 0 = none
extern int32_t quavel_profile;           // client settings profile
extern uint8_t quavel_no_multi_port;
extern uint8_t quavel_mute_peer_audio;
extern const char *quavel_welcome_file;  // nullptr = none
extern const char *quavel_httpd_host;    // nullptr = no HTTP stream
extern const char *quavel_httpd_port;
extern int64_t quavel_httpd_conns;
extern int32_t quavel_socket_buffer_size;

// Tick counter (milliseconds, wrapping) and the period trim, written only by the
// tick thread. Other threads read them without locks; a stale value is harmless.
extern std::atomic<uint16_t> quavel_ticks;
extern std::atomic<int32_t> quavel_tick_drift;

// Internal invariants: print which function, file, line and condition failed, then abort.
[[noreturn]] void quavel_assert_fail(const char *func, const char *file, int line, const char *cond);
#define QUAVEL_ASSERT(cond) \
  ((cond) ? (void)0 : quavel_assert_fail(__func__, __FILE__, __LINE__, #cond))

// warn(3) and errx(3) style lines on standard error, prefixed with the program name.
void quavel_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void quavel_errx(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// 256 bytes of MIDI data; bytes that do not fit are dropped. Not locked: the
// owner serialises its users (a peer's lock, or the tick thread alone).
struct quavel_midi_ring {
  static constexpr size_t SIZE = 256;
  uint8_t data[SIZE];
  uint64_t read_pos;
  uint64_t count;

  void clear();
  size_t space() const { return SIZE - count; }
  // Appends up to n bytes; returns how many were taken.
  size_t put(const uint8_t *src, size_t n);
  // Removes up to max bytes, oldest first; returns how many.
  size_t get(uint8_t *dst, size_t max);
  // Moves everything that fits from other into this ring; the rest of other is dropped.
  void drain_from(quavel_midi_ring &other);
};

// Server: quavel_ncpu rings, one per tick thread. Client: one, the outgoing bytes.
extern quavel_midi_ring *quavel_midi_rings;
