// Arbitrary bytes as a player's request. The first byte picks how the bytes
// are split into reads, so line ends also land on read boundaries.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "httpd/http_request.h"

namespace {

struct memory_source {
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t chunk;

  static ssize_t read(void *context, uint8_t *buffer, size_t size) {
    auto *m = static_cast<memory_source *>(context);
    const size_t n = std::min({m->chunk, size, m->size - m->pos});
    memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    return static_cast<ssize_t>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  memory_source source{data + 1, size - 1, 0, static_cast<size_t>(data[0]) + 1};
  quavel_http_reader reader({&source, memory_source::read});
  quavel_http_request req;
  if (reader.read(req)) {
    if (req.page == QUAVEL_HTTP_NONE) abort();  // an accepted request always names a page
    if (reader.leftover() > source.pos) abort();
  }
  // The line parsers on their own, over the raw bytes.
  quavel_http_match_page(data, size);
  uint64_t start = 0, end = UINT64_MAX;
  quavel_http_parse_range(data, size, start, end);
  return 0;
}
