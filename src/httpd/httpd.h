#pragma once
// The HTTP live stream: a small web server thread that hands stream connections
// to the audio producer (the server tick or the client's JACK callback).
//
// A slot is taken by the HTTP thread (last_write first, then fd) and freed by
// the producer; each side only touches slots in its own state, so no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>

#define QUAVEL_HTTPD_LISTEN_MAX 8          // listening sockets, one per resolved address
#define QUAVEL_HTTPD_BUFFER_SIZE 96000     // socket buffers; also the free send space a block needs
#define QUAVEL_HTTPD_WAV_HEADER 48         // bytes of the WAV header before the samples
#define QUAVEL_HTTPD_LENGTH 4147200000ULL  // advertised stream: three hours at 384000 bytes/s
#define QUAVEL_HTTPD_STALL_TICKS 7999      // a stream without a write for longer is dropped
#define QUAVEL_HTTPD_LIMIT 0.9f            // stream limiter threshold
#define QUAVEL_HTTPD_BLOCK_MAX 8192        // sample pairs converted at once; longer periods are split

struct quavel_httpd_slot {
  std::atomic<int32_t> fd{-1};          // -1 = free
  std::atomic<uint16_t> last_write{0};  // tick of the last complete write
};

extern quavel_httpd_slot *quavel_httpd_slots;  // quavel_httpd_conns entries
extern float quavel_httpd_peak;                // limiter memory, producer thread only

// Starts the HTTP thread when host, port and a non-zero connection count are set.
void create_http_daemon();
// Producer side: limits, converts and writes n sample pairs to every stream.
// Never blocks. Called only while quavel_httpd_conns is non-zero.
void quavel_httpd_export(const float *left, const float *right, size_t n);

// The limiter and the conversion to interleaved 32-bit little-endian PCM
// (n * 8 bytes into out), updating quavel_httpd_peak.
void quavel_httpd_convert(const float *left, const float *right, size_t n, uint8_t *out);
