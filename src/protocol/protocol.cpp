#include "protocol/protocol.h"

#include <cstring>

#include "core/quavel.h"
#include "protocol/codec.h"

namespace {

struct format_entry {
  const char *label;
  uint8_t code;
};

// The user-visible format index (command line, configuration panel) in order.
const format_entry formats[] = {
    {"DISABLE", QUAVEL_TYPE_AUDIO_SILENCE},      {"1CH@8Bit", QUAVEL_TYPE_AUDIO_8_BIT_1CH},
    {"1CH@16Bit", QUAVEL_TYPE_AUDIO_16_BIT_1CH}, {"1CH@24Bit", QUAVEL_TYPE_AUDIO_24_BIT_1CH},
    {"1CH@32Bit", QUAVEL_TYPE_AUDIO_32_BIT_1CH}, {"2CH@8Bit", QUAVEL_TYPE_AUDIO_8_BIT_2CH},
    {"2CH@16Bit", QUAVEL_TYPE_AUDIO_16_BIT_2CH}, {"2CH@24Bit", QUAVEL_TYPE_AUDIO_24_BIT_2CH},
    {"2CH@32Bit", QUAVEL_TYPE_AUDIO_32_BIT_2CH},
};
constexpr int FORMAT_COUNT = int(sizeof(formats) / sizeof(formats[0]));

void header(uint8_t *msg, size_t words, uint8_t type) {
  msg[0] = uint8_t(words);
  msg[1] = type;
  msg[2] = 0;  // sequence and acknowledgement are filled in at transmission
  msg[3] = 0;
}

inline uint8_t length(const uint8_t *msg) { return msg[0]; }

}  // namespace

uint8_t quavel_format_code(int index) {
  if (index < 0 || index >= FORMAT_COUNT) return QUAVEL_TYPE_AUDIO_SILENCE;
  return formats[index].code;
}

int quavel_format_index(uint8_t code) {
  for (int i = 0; i < FORMAT_COUNT; i++) {
    if (formats[i].code == code) return i;
  }
  return -1;
}

const char *quavel_format_label(int index) {
  if (index < 0 || index >= FORMAT_COUNT) return nullptr;
  return formats[index].label;
}

// setFaderValue: {length, type, 0, 0, mix, index, odd, 0} then count 16-bit
// companded values and one 0 slot when count is odd.
size_t setFaderValue(uint8_t *msg, uint8_t type, uint8_t mix, uint8_t index, const float *values,
                     size_t count) {
  const size_t tot = 2 + (count + 1) / 2;
  QUAVEL_ASSERT(tot <= 255);
  header(msg, tot, type);
  msg[4] = mix;
  msg[5] = index;
  msg[6] = uint8_t(count & 1);
  msg[7] = 0;
  for (size_t i = 0; i < count; i++) {
    const int32_t code = quavel_encode16(values[i]);
    msg[8 + 2 * i] = uint8_t(code);
    msg[9 + 2 * i] = uint8_t(code >> 8);
  }
  if (count & 1) {
    msg[8 + 2 * count] = 0;
    msg[9 + 2 * count] = 0;
  }
  return tot * 4;
}

bool getFaderValue(const uint8_t *msg, uint8_t &mix, uint8_t &index, float *values, size_t &count) {
  const size_t len = length(msg);
  if (len < 2) return false;
  const size_t odd = msg[6] & 1;
  if (odd && len == 2) return false;
  mix = msg[4];
  index = msg[5];
  count = 2 * len - 4 - odd;
  for (size_t i = 0; i < count; i++)
    values[i] = quavel_decode16(int16_t(uint16_t(msg[8 + 2 * i] | (msg[9 + 2 * i] << 8))));
  return true;
}

// setFaderData: {length, type, 0, 0, mix, index, pad, 0} then n bytes and pad zeros.
size_t setFaderData(uint8_t *msg, uint8_t type, uint8_t mix, uint8_t index, const uint8_t *bytes, size_t n) {
  const size_t tot = 2 + (n + 3) / 4;
  QUAVEL_ASSERT(tot <= 255);
  const size_t pad = (4 - n % 4) % 4;
  header(msg, tot, type);
  msg[4] = mix;
  msg[5] = index;
  msg[6] = uint8_t(pad);
  msg[7] = 0;
  if (n) memcpy(msg + 8, bytes, n);
  memset(msg + 8 + n, 0, pad);
  return tot * 4;
}

bool getFaderData(const uint8_t *msg, uint8_t &mix, uint8_t &index, const uint8_t *&bytes, size_t &n) {
  const size_t len = length(msg);
  if (len < 2) return false;
  const size_t body = 4 * len - 8;
  const size_t pad = msg[6] & 3;
  if (pad > body) return false;
  mix = msg[4];
  index = msg[5];
  bytes = msg + 8;
  n = body - pad;
  return true;
}

// setRawData: {length, type, 0, 0} then n bytes and the fill up to a whole word.
size_t setRawData(uint8_t *msg, uint8_t type, const uint8_t *bytes, size_t n, uint8_t fill) {
  const size_t tot = 1 + (n + 3) / 4;
  QUAVEL_ASSERT(tot <= 255);
  header(msg, tot, type);
  if (n) memcpy(msg + 4, bytes, n);
  memset(msg + 4 + n, fill, (4 - n % 4) % 4);
  return tot * 4;
}

bool getRawData(const uint8_t *msg, const uint8_t *&bytes, size_t &n) {
  const size_t len = length(msg);
  if (len == 0) return false;
  bytes = msg + 4;
  n = 4 * len - 4;
  return true;
}

// Port order request: {5, 88, 0, 0}, bytes 4..18 the order, byte 19 = 0. The
// positions sorted by score ascending are spread so that consecutive bytes
// come from the low, middle and high third in turn.
size_t setPortOrder(uint8_t *msg, const int32_t scores[15]) {
  uint8_t pos[15];
  int32_t score[15];
  for (int i = 0; i < 15; i++) {
    pos[i] = uint8_t(i);
    score[i] = scores[i];
  }
  // A plain exchange sort: equal scores keep their order, as every peer's does.
  for (int i = 0; i < 14; i++) {
    for (int j = i + 1; j < 15; j++) {
      if (score[i] > score[j]) {
        const int32_t s = score[i];
        score[i] = score[j];
        score[j] = s;
        const uint8_t p = pos[i];
        pos[i] = pos[j];
        pos[j] = p;
      }
    }
  }
  header(msg, 5, QUAVEL_TYPE_PORT_ORDER_REQUEST);
  for (int third = 0; third < 3; third++) {
    for (int t = 0; t < 5; t++) msg[4 + 3 * t + third] = pos[5 * third + t];
  }
  msg[19] = 0;
  return 20;
}

bool getPortOrder(const uint8_t *msg, uint8_t order[15]) {
  const size_t len = length(msg);
  const size_t avail = len ? 4 * len - 4 : 0;
  if (avail < 15) return false;
  uint8_t reduced[15];
  uint16_t seen = 0;
  for (int i = 0; i < 15; i++) {
    reduced[i] = uint8_t(msg[4 + i] % 15);
    seen |= uint16_t(1u << reduced[i]);
  }
  if (seen != 0x7FFF) return false;
  memcpy(order, reduced, 15);
  return true;
}

// Ping request: {5, 65, 0, 0, 0, 0, ticks lo, ticks hi, password (8 bytes, LE),
// flags, 0, 0, 0}. Flag 2 asks for multi-port.
size_t quavel_make_ping(uint8_t *msg, uint64_t password, uint8_t flags) {
  const uint16_t ticks = quavel_ticks.load(std::memory_order_relaxed);
  memset(msg, 0, 20);
  header(msg, 5, QUAVEL_TYPE_PING_REQUEST);
  msg[6] = uint8_t(ticks);
  msg[7] = uint8_t(ticks >> 8);
  for (int i = 0; i < 8; i++) msg[8 + i] = uint8_t(password >> (8 * i));
  msg[16] = flags;
  return 20;
}

// Ping reply: {5, 66, 0, 0, 0, 0, the request's bytes 6..7, 0 x 8, flags, 0, 0, 0}.
size_t quavel_make_ping_reply(uint8_t *msg, const uint8_t *request, uint8_t flags) {
  uint8_t lo = 0, hi = 0;
  // A one-word ping has no tick bytes of its own; echo nothing rather than
  // whatever follows it in the datagram.
  if (length(request) >= 2) {
    lo = request[6];
    hi = request[7];
  }
  memset(msg, 0, 20);
  header(msg, 5, QUAVEL_TYPE_PING_REPLY);
  msg[6] = lo;
  msg[7] = hi;
  msg[16] = flags;
  return 20;
}

uint8_t quavel_ping_flags(const uint8_t *request) { return length(request) > 4 ? request[16] : 0; }
