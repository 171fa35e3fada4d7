// Bounds-first request parsing for the HTTP live stream.

#include "httpd/http_request.h"

#include <cstring>

namespace {

bool starts_with(const uint8_t *line, size_t length, const char *prefix) {
  const size_t n = strlen(prefix);
  return length >= n && memcmp(line, prefix, n) == 0;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads an unsigned decimal number like the %zu conversion: leading white
// space and a '+' are allowed, at least one digit is required. A '-' is not
// taken: a negative byte position is no position.
bool parse_number(const uint8_t *line, size_t length, size_t &pos, uint64_t &value) {
  while (pos < length && is_space(line[pos])) pos++;
  if (pos < length && line[pos] == '+') pos++;
  if (pos >= length || line[pos] < '0' || line[pos] > '9') return false;
  uint64_t v = 0;
  for (; pos < length && line[pos] >= '0' && line[pos] <= '9'; pos++) {
    const uint64_t digit = line[pos] - '0';
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  value = v;
  return true;
}

}  // namespace

quavel_http_page quavel_http_match_page(const uint8_t *line, size_t length) {
  if (starts_with(line, length, "GET / ") || starts_with(line, length, "GET /index.html"))
    return QUAVEL_HTTP_INDEX;
  if (starts_with(line, length, "GET /stream.wav")) return QUAVEL_HTTP_STREAM;
  if (starts_with(line, length, "GET /stream.m3u")) return QUAVEL_HTTP_PLAYLIST;
  return QUAVEL_HTTP_NOT_FOUND;
}

bool quavel_http_parse_range(const uint8_t *line, size_t length, uint64_t &start, uint64_t &end) {
  static const char prefix[] = "Range: bytes=";
  if (!starts_with(line, length, prefix)) return false;
  size_t pos = sizeof(prefix) - 1;
  if (!parse_number(line, length, pos, start)) return false;
  if (pos < length && line[pos] == '-') {
    pos++;
    uint64_t value = 0;
    if (parse_number(line, length, pos, value)) end = value;
  }
  return true;
}

bool quavel_http_reader::refill() {
  if (pos_ < fill_) return true;
  if (total_ >= QUAVEL_HTTP_REQUEST_MAX) return false;
  size_t want = sizeof(buffer_);
  if (want > QUAVEL_HTTP_REQUEST_MAX - total_) want = QUAVEL_HTTP_REQUEST_MAX - total_;
  const ssize_t got = source_.read(source_.context, buffer_, want);
  if (got <= 0) return false;
  pos_ = 0;
  fill_ = static_cast<size_t>(got) < want ? static_cast<size_t>(got) : want;
  total_ += fill_;
  return true;
}

bool quavel_http_reader::read_line() {
  // The line is kept with a possible trailing CR until the LF decides whether
  // the CR ended it; so the buffer holds one byte more than the longest line.
  line_length_ = 0;
  for (;;) {
    if (!refill()) return false;
    const uint8_t c = buffer_[pos_++];
    if (c == '\n' && line_length_ > 0 && line_[line_length_ - 1] == '\r') {
      line_length_--;
      return true;
    }
    if (line_length_ >= sizeof(line_)) return false;
    line_[line_length_++] = c;
    // A full buffer that does not end in CR can no longer become a legal line.
    if (line_length_ == sizeof(line_) && c != '\r') return false;
  }
}

bool quavel_http_reader::read(quavel_http_request &request) {
  request = quavel_http_request();
  for (;;) {
    if (!read_line()) return false;
    if (line_length_ == 0) return request.page != QUAVEL_HTTP_NONE;
    if (request.page == QUAVEL_HTTP_NONE) {
      request.page = quavel_http_match_page(line_, line_length_);
    } else if (quavel_http_parse_range(line_, line_length_, request.start, request.end)) {
      request.range = true;
    }
  }
}
