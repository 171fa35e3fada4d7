// HTTP live stream: the web server thread that answers media players and hands
// stream sockets over, and the producer side that writes audio to them.

#include "httpd/httpd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/quavel.h"
#include "httpd/http_request.h"
#include "platform/platform.h"

quavel_httpd_slot *quavel_httpd_slots = nullptr;
float quavel_httpd_peak = 0;

namespace {

// A request must be complete within this time, so that a player trickling
// header lines cannot hold the (single) HTTP thread for ever.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(5);
// How long a stream request may wait for the producer to free a closed slot.
constexpr auto SLOT_WAIT = std::chrono::milliseconds(50);

const char SERVER_HEADERS[] = "Server: quavel/1.0\r\n";
const char NO_CACHE[] = "Cache-Control: no-cache, no-store\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT\r\n";
const char PLAYER_SITE[] = "https://www.videolan.org/vlc/";

// The stream's WAV header, little-endian throughout.
// clang-format off
const uint8_t WAV_HEADER[QUAVEL_HTTPD_WAV_HEADER] = {
    'R', 'I', 'F', 'F',       // 0: RIFF chunk
    0, 0, 0, 0,               // 4: chunk size, left 0 for an endless stream
    'W', 'A', 'V', 'E',       // 8
    'f', 'm', 't', ' ',       // 12: format chunk
    20, 0, 0, 0,              // 16: 16 standard bytes plus 4 zero bytes
    1, 0,                     // 20: integer PCM
    2, 0,                     // 22: channels
    0x80, 0xbb, 0, 0,         // 24: 48000 Hz
    0x00, 0xdc, 0x05, 0,      // 28: 384000 bytes per second
    8, 0,                     // 32: bytes per frame
    32, 0,                    // 34: bits per sample
    0, 0, 0, 0,               // 36: extension size and padding
    'd', 'a', 't', 'a',       // 40: data chunk
    0x00, 0xf0, 0xff, 0x7f,   // 44: data size 0x7FFFF000
};
// clang-format on

void set_socket_options(int fd) {
  const int buffer = QUAVEL_HTTPD_BUFFER_SIZE;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  struct timeval timeout {};
  timeout.tv_sec = 1;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// Blocking write of everything (bounded by the 1 s send time-out). A player
// that hung up must not raise SIGPIPE in the whole process.
bool write_all(int fd, const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string &text) { return write_all(fd, text.data(), text.size()); }

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buffer[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buffer, sizeof(buffer), fmt, ap);
  va_end(ap);
  return std::string(buffer, n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(buffer) ? n : sizeof(buffer) - 1));
}

struct socket_context {
  int fd;
  std::chrono::steady_clock::time_point deadline;
};

ssize_t socket_read(void *context, uint8_t *buffer, size_t size) {
  auto *ctx = static_cast<socket_context *>(context);
  for (;;) {
    if (std::chrono::steady_clock::now() >= ctx->deadline) return -1;
    const ssize_t n = recv(ctx->fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;  // a time-out (EAGAIN) ends the request like an error
  }
}

size_t active_slots() {
  size_t active = 0;
  for (int64_t i = 0; i < quavel_httpd_conns; i++)
    active += quavel_httpd_slots[i].fd.load(std::memory_order_acquire) != -1;
  return active;
}

std::string index_response() {
  const std::string host = quavel_httpd_host;
  const std::string port = quavel_httpd_port;
  const std::string url = "http://" + host + ":" + port + "/stream.m3u";
  std::string r =
      std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n") + SERVER_HEADERS + NO_CACHE + "\r\n";
  r += "<html><head><title>Welcome to live streaming</title>"
       "<meta http-equiv=\"Cache-Control\" content=\"no-cache, no-store, must-revalidate\" />"
       "<meta http-equiv=\"Pragma\" content=\"no-cache\" />"
       "<meta http-equiv=\"Expires\" content=\"0\" /></head><body><h1>Live HD stream</h1><br><br>"
       "<h2>Alternative 1 (recommended)</h2><ol type=\"1\"><li>Install <a href=\"";
  r += PLAYER_SITE;
  r += "\">VideoLanClient (VLC)</a>, from App- or Play-store free of charge</li>"
       "<li>Open VLC and select Network Stream</li>"
       "<li>Enter, copy or share this network address to VLC: <a href=\"" +
       url + "\">" + url +
       "</a></li></ol><br><br><h2>Alternative 2 (on your own)</h2><br><br>"
       "<audio id=\"audio\" controls=\"true\" src=\"stream.wav\" preload=\"none\"></audio><br><br>";
  const size_t active = active_slots();
  const size_t conns = static_cast<size_t>(quavel_httpd_conns);
  if (active >= conns)
    r += format("<h2>There are currently no free slots (%zu active). Try again later!</h2>", active);
  else
    r += format("<h2>There are %zu free slots (%zu active)</h2>", conns - active, active);
  r += "</body></html>";
  return r;
}

std::string playlist_response() {
  return std::string("HTTP/1.0 200 OK\r\nContent-Type: audio/mpegurl\r\n") + SERVER_HEADERS + NO_CACHE +
         "\r\n" + "http://" + quavel_httpd_host + ":" + quavel_httpd_port + "/stream.wav\r\n";
}

const char NOT_FOUND_RESPONSE[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nServer: quavel/1.0\r\n\r\n"
    "<html><head><title>Vantor</title></head><body><h1>Invalid page requested! "
    "<a HREF=\"index.html\">Click here to go back</a>.</h1><br></body></html>";
const char BUSY_RESPONSE[] = "HTTP/1.0 503 Out of Resources\r\nServer: quavel/1.0\r\n\r\n";
const char BAD_RANGE_RESPONSE[] = "HTTP/1.1 416 Range Not Satisfiable\r\nServer: quavel/1.0\r\n\r\n";

// The first free slot; the producer may free more meanwhile, never take one.
quavel_httpd_slot *free_slot_now() {
  for (int64_t i = 0; i < quavel_httpd_conns; i++)
    if (quavel_httpd_slots[i].fd.load(std::memory_order_acquire) == -1) return &quavel_httpd_slots[i];
  return nullptr;
}

// A player that seeks closes its old connection only just before it asks
// again, and the producer frees the old slot at its next block. So before
// calling the server full, give the producer a few blocks to catch up.
quavel_httpd_slot *find_free_slot() {
  quavel_httpd_slot *slot = free_slot_now();
  const auto until = std::chrono::steady_clock::now() + SLOT_WAIT;
  while (slot == nullptr && std::chrono::steady_clock::now() < until) {
    usleep(1000);
    slot = free_slot_now();
  }
  return slot;
}

// Answers a stream request. Returns true when the socket now belongs to a slot.
bool serve_stream(int fd, const quavel_http_request &req, size_t leftover) {
  quavel_httpd_slot *slot = find_free_slot();
  if (slot == nullptr) {
    write_all(fd, BUSY_RESPONSE, sizeof(BUSY_RESPONSE) - 1);
    return false;
  }
  const uint64_t start = req.start;
  const uint64_t end = req.end < QUAVEL_HTTPD_LENGTH - 1 ? req.end : QUAVEL_HTTPD_LENGTH - 1;
  // Samples start on frame boundaries after the header; a range that starts
  // beyond its own end has no bytes at all.
  if ((start >= QUAVEL_HTTPD_WAV_HEADER && start % 8 != 0) || start > end) {
    write_all(fd, BAD_RANGE_RESPONSE, sizeof(BAD_RANGE_RESPONSE) - 1);
    return false;
  }
  const uint64_t length = end - start + 1;
  std::string head = std::string(req.range ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.0 200 OK\r\n") +
                     "Content-Type: audio/wav\r\n" + SERVER_HEADERS + NO_CACHE + "Connection: Close\r\n";
  if (req.range)
    head += format("Content-Range: bytes %" PRIu64 "-%" PRIu64 "/%llu\r\nContent-Length: %" PRIu64 "\r\n\r\n",
                   start, end, QUAVEL_HTTPD_LENGTH, length);
  else
    head += format("Content-Length: %llu\r\n\r\n", QUAVEL_HTTPD_LENGTH);
  if (!write_all(fd, head)) return false;
  if (start < QUAVEL_HTTPD_WAV_HEADER) {
    const uint64_t rest = QUAVEL_HTTPD_WAV_HEADER - start;
    const uint64_t count = rest < length ? rest : length;
    if (!write_all(fd, WAV_HEADER + start, count) || length <= rest) return false;
  }
  // Bytes after the request mean the player talks while it should listen; the
  // producer's first block would drop it for that, so do it now.
  if (leftover != 0) return false;
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) return false;
  slot->last_write.store(static_cast<uint16_t>(quavel_ticks.load() - 100), std::memory_order_relaxed);
  slot->fd.store(fd, std::memory_order_release);
  return true;
}

void serve_connection(int fd) {
  set_socket_options(fd);
  socket_context ctx{fd, std::chrono::steady_clock::now() + REQUEST_DEADLINE};
  quavel_http_reader reader({&ctx, socket_read});
  quavel_http_request req;
  bool handed_over = false;
  if (reader.read(req)) {
    switch (req.page) {
      case QUAVEL_HTTP_INDEX:
        write_all(fd, index_response());
        break;
      case QUAVEL_HTTP_PLAYLIST:
        write_all(fd, playlist_response());
        break;
      case QUAVEL_HTTP_STREAM:
        handed_over = serve_stream(fd, req, reader.leftover());
        break;
      default:
        write_all(fd, NOT_FOUND_RESPONSE, sizeof(NOT_FOUND_RESPONSE) - 1);
        break;
    }
  }
  if (!handed_over) close(fd);
}

void *http_thread(void *) {
  struct addrinfo hints {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *results = nullptr;
  struct pollfd listeners[QUAVEL_HTTPD_LISTEN_MAX];
  nfds_t count = 0;
  const int backlog = quavel_httpd_conns < 4096 ? static_cast<int>(quavel_httpd_conns) : 4096;
  if (getaddrinfo(quavel_httpd_host, quavel_httpd_port, &hints, &results) == 0) {
    for (struct addrinfo *ai = results; ai != nullptr; ai = ai->ai_next) {
      const int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (fd < 0) continue;
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
      set_socket_options(fd);
      if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        continue;
      }
      if (count == QUAVEL_HTTPD_LISTEN_MAX) {
        close(fd);
        break;
      }
      listeners[count].fd = fd;
      listeners[count].events = POLLIN;
      count++;
    }
    freeaddrinfo(results);
  }
  if (count == 0) quavel_errx(1, "Could not bind to '%s' and '%s'", quavel_httpd_host, quavel_httpd_port);

  for (;;) {
    if (poll(listeners, count, -1) < 0) {
      if (errno == EINTR) continue;
      quavel_errx(1, "Polling failed");
    }
    for (nfds_t i = 0; i < count; i++) {
      if (listeners[i].revents == 0) continue;
      const int fd = accept(listeners[i].fd, nullptr, nullptr);
      if (fd >= 0) serve_connection(fd);
    }
  }
  return nullptr;
}

void release_slot(quavel_httpd_slot &slot, int fd) {
  close(fd);
  slot.fd.store(-1, std::memory_order_release);
}

// One block to one stream: the rules that keep a slow or chatty player from
// ever stalling the producer.
void write_block(quavel_httpd_slot &slot, const uint8_t *bytes, size_t length) {
  const int fd = slot.fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  const uint16_t idle =
      static_cast<uint16_t>(quavel_ticks.load() - slot.last_write.load(std::memory_order_relaxed));
  if (idle > QUAVEL_HTTPD_STALL_TICKS) {
    release_slot(slot, fd);
    return;
  }
  uint8_t byte;
  if (recv(fd, &byte, 1, MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    release_slot(slot, fd);
    return;
  }
  const int queued = quavel_send_queue_bytes(fd);
  if (queued < 0) {
    release_slot(slot, fd);
    return;
  }
  if (QUAVEL_HTTPD_BUFFER_SIZE - queued < static_cast<ssize_t>(length))
    return;  // the player is behind: this block is lost for it
  if (send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(length)) {
    release_slot(slot, fd);
    return;
  }
  slot.last_write.store(quavel_ticks.load(), std::memory_order_relaxed);
}

uint8_t block[QUAVEL_HTTPD_BLOCK_MAX * 8];  // producer thread only

void put_le32(uint8_t *p, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void create_http_daemon() {
  if (quavel_httpd_host == nullptr || quavel_httpd_port == nullptr || quavel_httpd_conns <= 0) return;
  quavel_httpd_slots = new quavel_httpd_slot[quavel_httpd_conns];
  pthread_t thread;
  if (pthread_create(&thread, nullptr, http_thread, nullptr) != 0)
    quavel_errx(1, "Could not create HTTP daemon thread");
  pthread_detach(thread);
}

void quavel_httpd_convert(const float *left, const float *right, size_t n, uint8_t *out) {
  float peak = quavel_httpd_peak;
  for (size_t i = 0; i < n; i++) {
    if (!std::isfinite(peak)) peak = 0;
    float l = std::isfinite(left[i]) ? left[i] : 0.0f;
    float r = std::isfinite(right[i]) ? right[i] : 0.0f;
    peak = std::fmax(peak, std::fmax(std::fabs(l), std::fabs(r)));
    if (peak > QUAVEL_HTTPD_LIMIT) {
      l = l / peak * QUAVEL_HTTPD_LIMIT;
      r = r / peak * QUAVEL_HTTPD_LIMIT;
      peak -= peak / QUAVEL_SAMPLE_RATE;
    }
    // |sample| <= 0.9 here, so the products stay inside the signed 32-bit range.
    put_le32(out + i * 8, static_cast<int32_t>(std::trunc(l * 2147483648.0)));
    put_le32(out + i * 8 + 4, static_cast<int32_t>(std::trunc(r * 2147483648.0)));
  }
  quavel_httpd_peak = peak;
}

void quavel_httpd_export(const float *left, const float *right, size_t n) {
  if (quavel_httpd_slots == nullptr) return;
  while (n > 0) {
    const size_t m = n < QUAVEL_HTTPD_BLOCK_MAX ? n : QUAVEL_HTTPD_BLOCK_MAX;
    quavel_httpd_convert(left, right, m, block);
    for (int64_t i = 0; i < quavel_httpd_conns; i++) write_block(quavel_httpd_slots[i], block, m * 8);
    left += m;
    right += m;
    n -= m;
  }
}
