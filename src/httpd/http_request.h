#pragma once
// Reading one HTTP request of a media player: the request line picks a page,
// a "Range: bytes=" header line gives a byte range, everything else is ignored.
// Plain code without threads or sockets, so the same reader serves the HTTP
// thread (fed by recv) and the fuzzer (fed from memory).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A line (without its CR LF) longer than this closes the connection unanswered.
#define QUAVEL_HTTP_LINE_MAX 2047
// A whole request larger than this is not a media player's; it is dropped too.
#define QUAVEL_HTTP_REQUEST_MAX 65536

enum quavel_http_page : uint8_t {
  QUAVEL_HTTP_NONE,  // no request line seen yet
  QUAVEL_HTTP_INDEX,
  QUAVEL_HTTP_STREAM,
  QUAVEL_HTTP_PLAYLIST,
  QUAVEL_HTTP_NOT_FOUND,
};

struct quavel_http_request {
  quavel_http_page page = QUAVEL_HTTP_NONE;
  bool range = false;         // a Range header gave at least the start
  uint64_t start = 0;         // first byte position asked for
  uint64_t end = UINT64_MAX;  // last byte position asked for (inclusive)
};

// Where the request bytes come from: returns the number of bytes stored (> 0),
// or 0 / negative for end of input, error or time-out.
struct quavel_http_source {
  void *context;
  ssize_t (*read)(void *context, uint8_t *buffer, size_t size);
};

// Which page a request line names; only the first bytes are compared.
quavel_http_page quavel_http_match_page(const uint8_t *line, size_t length);

// Parses a "Range: bytes=START-END" header line. Returns false when the line
// is not a Range line or no start number can be read; end is only changed
// when an end number follows. Numbers that overflow saturate.
bool quavel_http_parse_range(const uint8_t *line, size_t length, uint64_t &start, uint64_t &end);

class quavel_http_reader {
 public:
  explicit quavel_http_reader(quavel_http_source source) : source_(source) {}

  // Reads up to and including the empty line that ends the request. Returns
  // false (request to be dropped without an answer) on an over-long line, an
  // over-long request, end of input before the empty line, or an empty line
  // before any request line.
  bool read(quavel_http_request &request);

  // Bytes that arrived after the empty line (the player spoke out of turn).
  size_t leftover() const { return fill_ - pos_; }

 private:
  // Next line into line_/line_length_; false when the request must be dropped.
  bool read_line();
  bool refill();

  quavel_http_source source_;
  uint8_t buffer_[4096];
  size_t pos_ = 0;
  size_t fill_ = 0;
  size_t total_ = 0;
  uint8_t line_[QUAVEL_HTTP_LINE_MAX + 1];  // + the CR that may precede the LF
  size_t line_length_ = 0;
};
