// Server slots: construction and reset, routing and admission on the receive
// threads, the per-tick drain with every control message, the watchdog and
// time-out slots, and the broadcasts of the command port.

#include "peer/server_peer.h"

#include <sys/mman.h>

#include <QFile>
#include <QMutexLocker>
#include <QTextStream>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "peer/server.h"
#include "protocol/codec.h"
#include "protocol/link.h"

quavel_server_peer *server_peers = nullptr;
std::atomic<uint64_t> quavel_route_keys[QUAVEL_PEERS_MAX];
QMutex quavel_admission_mutex;

namespace {

constexpr size_t FADER_VALUES_ROOM = QUAVEL_MAX_PKT;

uint64_t route_hash(const quavel_socket_address &a) {
  // FNV-1a over exactly the fields compare() looks at.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  };
  const uint16_t family = uint16_t(a.family());
  mix(&family, sizeof(family));
  if (a.family() == AF_INET) {
    mix(&a.addr.v4.sin_port, sizeof(a.addr.v4.sin_port));
    mix(&a.addr.v4.sin_addr, sizeof(a.addr.v4.sin_addr));
  } else {
    mix(&a.addr.v6.sin6_port, sizeof(a.addr.v6.sin6_port));
    mix(&a.addr.v6.sin6_addr, sizeof(a.addr.v6.sin6_addr));
  }
  return h | 1;  // 0 is reserved for "no route"
}

quavel_message_node *node_of(const uint8_t *msg) {
  quavel_message_node *node = new quavel_message_node;
  memcpy(node->data, msg, quavel_msg_bytes(msg));
  return node;
}

// Longest prefix of bytes of at most max bytes that does not split a UTF-8
// sequence: the cut goes before the lead byte of a sequence that would not fit.
QByteArray fit_utf8(const QByteArray &bytes, size_t max) {
  if (size_t(bytes.size()) <= max) return bytes;
  size_t cut = max;
  while (cut > 0 && (uint8_t(bytes[qsizetype(cut)]) & 0xC0) == 0x80) cut--;
  return bytes.left(qsizetype(cut));
}

// Text payloads are padded with zero bytes to whole words: the text ends at
// the first of them.
QString text_of(const uint8_t *bytes, size_t n) {
  const void *nul = memchr(bytes, 0, n);
  const size_t len = nul ? size_t(static_cast<const uint8_t *>(nul) - bytes) : n;
  return QString::fromUtf8(reinterpret_cast<const char *>(bytes), qsizetype(len));
}

// Messages whose handling reaches other slots; a datagram holding one is
// copied out of the packetizer before its walk, because the walk then lets go
// of the slot lock and the receive thread may store into the packetizer.
bool reaches_other_slots(uint8_t type) {
  switch (type) {
    case QUAVEL_TYPE_ICON_REQUEST:
    case QUAVEL_TYPE_NAME_REQUEST:
    case QUAVEL_TYPE_LYRICS_REQUEST:
    case QUAVEL_TYPE_CHAT_REQUEST:
    case QUAVEL_TYPE_FADER_GAIN_REQUEST:
    case QUAVEL_TYPE_FADER_PAN_REQUEST:
    case QUAVEL_TYPE_FADER_EQ_REQUEST:
      return true;
    default:
      return false;
  }
}

bool datagram_reaches_other_slots(const uint8_t *dgram) {
  bool found = false;
  quavel_walk_messages(dgram, [&found](const uint8_t *msg) { found = found || reaches_other_slots(msg[1]); });
  return found;
}

// The unsequenced half of a received datagram: audio into the jitter buffers
// and the level meters, MIDI into the slot's ring, silence concealed.
void QuavelReceiveUnSequenced(quavel_server_peer &peer, const uint8_t *msg) {
  const uint8_t type = msg[1];
  if (type >= QUAVEL_TYPE_AUDIO_8_BIT_1CH && type <= QUAVEL_TYPE_AUDIO_32_BIT_2CH) {
    float left[QUAVEL_MAX_PKT];
    float right[QUAVEL_MAX_PKT];
    const size_t num = quavel_get_audio(msg, left, right);
    const float *r = right;
    if (quavel_audio_is_mono(type)) {
      QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
      r = left;
    } else {
      QUAVEL_ASSERT(num <= (QUAVEL_MAX_PKT / 2));
    }
    peer.in_audio[0].addSamples(left, num);
    peer.in_audio[1].addSamples(r, num);
    float pl = peer.in_level[0];
    float pr = peer.in_level[1];
    for (size_t i = 0; i < num; i++) {
      const float al = std::fabs(left[i]);
      const float ar = std::fabs(r[i]);
      pl = al > pl ? al : pl;  // a NaN sample leaves the level as it was
      pr = ar > pr ? ar : pr;
    }
    peer.in_level[0] = std::fmin(pl, 1.0f);
    peer.in_level[1] = std::fmin(pr, 1.0f);
  } else if (type == QUAVEL_TYPE_MIDI_PACKET) {
    if (msg[0] >= 2) {
      const size_t n = quavel_msg_bytes(msg) - 4 - (msg[2] & 3);
      peer.midi_ring.put(msg + 4, n);
    }
  } else if (type == QUAVEL_TYPE_AUDIO_SILENCE) {
    peer.in_audio[0].concealSamples(msg[2]);
    peer.in_audio[1].concealSamples(msg[2]);
  }
  // 9..60: reserved, consumed without effect.
}

void queue_ping(quavel_server_peer &peer) {
  quavel_message_node *node = new quavel_message_node;
  quavel_make_ping(node->data, 0, 0);
  peer.output_pkt.queue.append(node);
}

// Mixer state for a newcomer: everyone's gain and pan in blocks of 32, then
// the equalizer texts of the others. Runs with the newcomer's lock held and
// reads the others one at a time; see the lock rule in server_peer.h.
void send_mixer_state(quavel_server_peer &peer) {
  const uint32_t blocks = (quavel_max_peers + QUAVEL_LEVEL_BLOCK - 1) / QUAVEL_LEVEL_BLOCK;
  uint8_t msg[QUAVEL_MSG_AREA];
  for (uint32_t b = 0; b < blocks; b++) {
    float gains[QUAVEL_LEVEL_BLOCK];
    float pans[QUAVEL_LEVEL_BLOCK];
    for (uint32_t i = 0; i < QUAVEL_LEVEL_BLOCK; i++) {
      const uint32_t s = b * QUAVEL_LEVEL_BLOCK + i;
      gains[i] = 1.0f;
      pans[i] = 0.0f;
      if (s >= quavel_max_peers) continue;
      if (s == peer.slot_index) {
        gains[i] = peer.gain;
        pans[i] = peer.pan;
        continue;
      }
      quavel_server_peer &other = server_peers[s];
      QMutexLocker guard(&other.lock);
      if (other.active) {
        gains[i] = other.gain;
        pans[i] = other.pan;
      }
    }
    const uint8_t first = uint8_t(b * QUAVEL_LEVEL_BLOCK);
    setFaderValue(msg, QUAVEL_TYPE_FADER_GAIN_REPLY, 0, first, gains, QUAVEL_LEVEL_BLOCK);
    peer.queue_copy(msg);
    setFaderValue(msg, QUAVEL_TYPE_FADER_PAN_REPLY, 0, first, pans, QUAVEL_LEVEL_BLOCK);
    peer.queue_copy(msg);
  }
  for (uint32_t s = 0; s < quavel_max_peers; s++) {
    if (s == peer.slot_index) continue;
    quavel_server_peer &other = server_peers[s];
    QMutexLocker guard(&other.lock);
    if (other.active && !other.eq_text.isEmpty()) {
      setFaderData(msg, QUAVEL_TYPE_FADER_EQ_REPLY, 0, uint8_t(s),
                   reinterpret_cast<const uint8_t *>(other.eq_text.constData()),
                   size_t(other.eq_text.size()));
      peer.queue_copy(msg);
    }
  }
}

// One chat reply per line of the welcome file, read anew for every newcomer.
void send_welcome(quavel_server_peer &peer) {
  if (!quavel_welcome_file) return;
  QFile file(QString::fromLocal8Bit(quavel_welcome_file));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  QTextStream in(&file);
  uint8_t msg[QUAVEL_MSG_AREA];
  while (!in.atEnd()) {
    const QByteArray line = in.readLine().left(QUAVEL_WELCOME_LINE_MAX).toUtf8();
    setRawData(msg, QUAVEL_TYPE_CHAT_REPLY, reinterpret_cast<const uint8_t *>(line.constData()),
               size_t(line.size()), 0);
    peer.queue_copy(msg);
  }
}

}  // namespace

quavel_server_peer::quavel_server_peer(uint32_t index)
    : slot_index(index), generation(0), tick_active(false) {
  for (quavel_audio_buffer &b : in_audio) b.jitter = QUAVEL_SLOT_JITTER;
  for (quavel_audio_buffer &b : out_audio) b.jitter = QUAVEL_SLOT_JITTER;
  midi_ring.clear();
  reset();
  // Queued even when emitter and slot share a thread: the packetizer emits
  // with this slot's lock held, and the slots take it.
  connect(&output_pkt, &quavel_output_packetizer::pendingWatchdog, this,
          &quavel_server_peer::handle_pending_watchdog, Qt::QueuedConnection);
  connect(&output_pkt, &quavel_output_packetizer::pendingTimeout, this,
          &quavel_server_peer::handle_pending_timeout, Qt::QueuedConnection);
}

quavel_server_peer::~quavel_server_peer() = default;

void quavel_server_peer::reset() {
  for (quavel_socket_address &a : address) {
    memset(&a.addr, 0, sizeof(a.addr));
    a.fd = -1;
  }
  quavel_route_keys[slot_index].store(0, std::memory_order_relaxed);
  multi_port = false;
  multi_port_delay = QUAVEL_MULTI_PORT_DELAY;
  input_pkt.reset();
  output_pkt.reset();
  for (quavel_audio_buffer &b : in_audio) b.clear();
  for (quavel_audio_buffer &b : out_audio) b.clear();
  in_level[0] = in_level[1] = 0.0f;
  memset(input_samples, 0, sizeof(input_samples));
  memset(output_samples, 0, sizeof(output_samples));
  name.clear();
  icon.clear();
  memset(mix_bits, 0, sizeof(mix_bits));
  memset(bits_map, 0, sizeof(bits_map));
  output_format = QUAVEL_FORMAT_NONE;
  gain = 1.0f;
  active = false;
  mixer_access = false;
  pan = 0.0f;
  eq_text = QByteArray();
  out_peak = 0.0f;
  introduced = false;
  generation++;
}

void quavel_server_peer::set_mix_bit(uint32_t source, uint8_t bits) {
  mix_bits[source] = bits;
  const uint64_t bit = uint64_t(1) << (source & 63);
  if (bits)
    bits_map[source >> 6] |= bit;
  else
    bits_map[source >> 6] &= ~bit;
}

void quavel_server_peer::queue_copy(const uint8_t *msg) { output_pkt.queue.append(node_of(msg)); }

void quavel_server_peer::handle_pending_watchdog() {
  QMutexLocker guard(&lock);
  if (address[0].valid() && output_pkt.queue.empty()) queue_ping(*this);
}

void quavel_server_peer::handle_pending_timeout() {
  {
    QMutexLocker guard(&lock);
    reset();
  }
  uint8_t msg[QUAVEL_MSG_AREA];
  setFaderData(msg, QUAVEL_TYPE_FADER_DISCONNECT_REPLY, 0, uint8_t(slot_index), nullptr, 0);
  broadcast(msg, int(slot_index), false);
}

// Takes the own lock back after the caller reached other slots without it;
// false when the slot changed hands meanwhile (freed, perhaps taken again).
bool quavel_server_peer::relock(uint32_t gen) {
  lock.lock();
  return generation == gen;
}

void quavel_server_peer::audio_export(uint32_t fill[3]) {
  if (!active) {
    memset(input_samples, 0, sizeof(input_samples));
    return;
  }
  uint8_t copy[QUAVEL_DGRAM_MAX];
  bool same = true;
  while (same) {
    const uint8_t *dgram = input_pkt.get(in_audio[0].empty());
    if (!dgram) break;
    if (datagram_reaches_other_slots(dgram)) {
      memcpy(copy, dgram, sizeof(copy));
      dgram = copy;
    }
    quavel_link_receive(
        output_pkt, dgram, [this](const uint8_t *msg) { QuavelReceiveUnSequenced(*this, msg); },
        [&](const uint8_t *msg) {
          if (receive_sequenced(msg)) return;
          // The slot was freed (and perhaps taken again) while unlocked: the
          // rest of this datagram belonged to the previous client. Cutting it
          // off ends the walk here. Only the copy can get here, since only a
          // message that reaches other slots lets go of the lock.
          same = false;
          const size_t end = size_t(msg - copy) + quavel_msg_bytes(msg);
          memset(copy + end, 0, sizeof(copy) - end);
        });
  }
  if (!active) {
    memset(input_samples, 0, sizeof(input_samples));
    return;
  }
  if (output_pkt.queue.empty()) queue_ping(*this);
  in_audio[0].remSamples(input_samples[0], QUAVEL_SAMPLES_PER_TICK);
  in_audio[1].remSamples(input_samples[1], QUAVEL_SAMPLES_PER_TICK);
  fill[in_audio[0].fillState()]++;
}

bool quavel_server_peer::receive_sequenced(const uint8_t *msg) {
  uint8_t reply[QUAVEL_MSG_AREA];
  switch (msg[1]) {
    case QUAVEL_TYPE_CONFIGURE_REQUEST:
      output_format = msg[0] >= 2 ? msg[4] : QUAVEL_FORMAT_NONE;
      return true;
    case QUAVEL_TYPE_PING_REQUEST: {
      if (msg[0] < 4) return true;
      if (output_pkt.queue.find_type(QUAVEL_TYPE_PING_REPLY)) return true;
      const uint8_t granted = quavel_no_multi_port ? 0 : uint8_t(quavel_ping_flags(msg) & 2);
      quavel_make_ping_reply(reply, msg, granted);
      queue_copy(reply);
      if (granted) multi_port = true;
      return true;
    }
    case QUAVEL_TYPE_FADER_BITS_REQUEST: {
      uint8_t mix, first;
      const uint8_t *bytes;
      size_t n;
      if (!getFaderData(msg, mix, first, bytes, n) || mix != 0 || n < 1 || first + n > quavel_max_peers)
        return true;
      for (size_t i = 0; i < n; i++) set_mix_bit(uint32_t(first + i), bytes[i]);
      return true;
    }
    case QUAVEL_TYPE_PORT_ORDER_REQUEST: {
      uint8_t order[QUAVEL_PORTS];
      if (quavel_msg_bytes(msg) - 4 < QUAVEL_PORTS || !getPortOrder(msg, order)) return true;
      memcpy(output_pkt.port_order, order, sizeof(order));
      const uint8_t ack[4] = {1, QUAVEL_TYPE_PORT_ORDER_REPLY, 0, 0};
      queue_copy(ack);
      return true;
    }
    case QUAVEL_TYPE_PORT_ORDER_REPLY:
      memset(input_pkt.scores, 0, sizeof(input_pkt.scores));
      return true;
    case QUAVEL_TYPE_ICON_REQUEST:
      return handle_name_or_icon(msg, true);
    case QUAVEL_TYPE_NAME_REQUEST:
      return handle_name_or_icon(msg, false);
    case QUAVEL_TYPE_LYRICS_REQUEST:
      return handle_text(msg, false);
    case QUAVEL_TYPE_CHAT_REQUEST:
      return handle_text(msg, true);
    case QUAVEL_TYPE_FADER_GAIN_REQUEST:
      return handle_fader_values(msg, QUAVEL_TYPE_FADER_GAIN_REPLY, QUAVEL_TYPE_LOCAL_GAIN_REPLY, true);
    case QUAVEL_TYPE_FADER_PAN_REQUEST:
      return handle_fader_values(msg, QUAVEL_TYPE_FADER_PAN_REPLY, QUAVEL_TYPE_LOCAL_PAN_REPLY, false);
    case QUAVEL_TYPE_FADER_EQ_REQUEST:
      return handle_eq(msg);
    default:
      // Ping replies and unknown types: acknowledged, no effect.
      return true;
  }
}

// The handlers below reach other slots. Each does its own part under the own
// lock, lets go of it, touches every other slot (and this one where it is a
// target) under that slot's lock alone, and takes the own lock back. They
// return false when the slot changed hands meanwhile.

bool quavel_server_peer::handle_name_or_icon(const uint8_t *msg, bool is_icon) {
  const uint8_t *bytes;
  size_t n;
  if (!getRawData(msg, bytes, n)) return true;
  const QByteArray raw(reinterpret_cast<const char *>(bytes), qsizetype(n));
  // A fader reply carries at most QUAVEL_FADER_DATA_MAX bytes, a raw request up
  // to four more, and a stored name may grow when it is encoded again. Rather
  // than drop the participant, what is kept is shortened to fit: an icon by
  // bytes, a name at a UTF-8 character boundary.
  QByteArray reply_bytes;
  if (is_icon) {
    icon = raw.left(QUAVEL_FADER_DATA_MAX);
    reply_bytes = icon;
  } else {
    name = text_of(bytes, n);
    const QByteArray encoded = name.toUtf8();
    if (size_t(encoded.size()) > QUAVEL_FADER_DATA_MAX)
      name = QString::fromUtf8(fit_utf8(encoded, QUAVEL_FADER_DATA_MAX));
    reply_bytes = fit_utf8(raw, QUAVEL_FADER_DATA_MAX);
  }
  const uint8_t type = is_icon ? QUAVEL_TYPE_FADER_ICON_REPLY : QUAVEL_TYPE_FADER_NAME_REPLY;
  uint8_t reply[QUAVEL_MSG_AREA];
  setFaderData(reply, type, 0, uint8_t(slot_index),
               reinterpret_cast<const uint8_t *>(reply_bytes.constData()), size_t(reply_bytes.size()));
  // A client takes the first name or icon reply it gets as naming its own
  // slot. Its own reply is therefore queued first, and until then it gets no
  // copies of the others' (see broadcast_introduction); the list below brings
  // it everyone's current name or icon anyway.
  queue_copy(reply);
  introduced = true;
  const uint32_t self = slot_index;
  const uint32_t gen = generation;

  lock.unlock();
  broadcast_introduction(reply, self);
  // Everyone else's name or icon, collected one slot at a time.
  quavel_message_queue others;
  for (uint32_t j = 0; j < quavel_max_peers; j++) {
    if (j == self) continue;
    quavel_server_peer &other = server_peers[j];
    QMutexLocker guard(&other.lock);
    if (!other.active) continue;
    const QByteArray data = is_icon ? other.icon : other.name.toUtf8();
    quavel_message_node *node = new quavel_message_node;
    setFaderData(node->data, type, 0, uint8_t(j), reinterpret_cast<const uint8_t *>(data.constData()),
                 size_t(data.size()));
    others.append(node);
  }
  if (!relock(gen)) {
    others.clear();
    return false;
  }
  while (quavel_message_node *node = others.take_first()) output_pkt.queue.append(node);
  return true;
}

bool quavel_server_peer::handle_text(const uint8_t *msg, bool is_chat) {
  const uint8_t *bytes;
  size_t n;
  if (!getRawData(msg, bytes, n)) return true;
  uint8_t reply[QUAVEL_MSG_AREA];
  if (is_chat) {
    const QString line =
        (QStringLiteral("[") + name + QStringLiteral("]: ") + text_of(bytes, n)).left(QUAVEL_CHAT_LINE_MAX);
    const QByteArray utf8 = line.toUtf8();
    setRawData(reply, QUAVEL_TYPE_CHAT_REPLY, reinterpret_cast<const uint8_t *>(utf8.constData()),
               size_t(utf8.size()), 0);
  } else {
    setRawData(reply, QUAVEL_TYPE_LYRICS_REPLY, bytes, n, 0);
  }
  queue_copy(reply);
  const uint32_t gen = generation;
  lock.unlock();
  broadcast(reply, int(slot_index), false);
  return relock(gen);
}

bool quavel_server_peer::handle_fader_values(const uint8_t *msg, uint8_t reply_type, uint8_t local_type,
                                             bool is_gain) {
  if (!mixer_access) return true;
  float values[FADER_VALUES_ROOM];
  uint8_t mix, first;
  size_t num;
  if (!getFaderValue(msg, mix, first, values, num)) return true;
  QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
  if (num < 1 || mix != 0 || first + num > quavel_max_peers) return true;
  uint8_t reply[QUAVEL_MSG_AREA];
  setFaderValue(reply, reply_type, 0, first, values, num);
  const uint32_t gen = generation;
  lock.unlock();
  broadcast(reply, int(slot_index), false);
  for (size_t i = 0; i < num; i++) {
    quavel_server_peer &target = server_peers[first + i];
    uint8_t local[QUAVEL_MSG_AREA];
    setFaderValue(local, local_type, 0, 0, &values[i], 1);
    QMutexLocker guard(&target.lock);
    target.queue_copy(local);
    if (is_gain)
      target.gain = values[i];
    else
      target.pan = values[i];
  }
  return relock(gen);
}

bool quavel_server_peer::handle_eq(const uint8_t *msg) {
  if (!mixer_access) return true;
  uint8_t mix, index;
  const uint8_t *bytes;
  size_t num;
  if (!getFaderData(msg, mix, index, bytes, num)) return true;
  QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
  if (mix != 0 || index >= quavel_max_peers) return true;
  uint8_t reply[QUAVEL_MSG_AREA];
  setFaderData(reply, QUAVEL_TYPE_FADER_EQ_REPLY, 0, index, bytes, num);
  uint8_t local[QUAVEL_MSG_AREA];
  setFaderData(local, QUAVEL_TYPE_LOCAL_EQ_REPLY, 0, 0, bytes, num);
  const QByteArray text(reinterpret_cast<const char *>(bytes), qsizetype(num));
  const uint32_t gen = generation;
  lock.unlock();
  broadcast(reply, int(slot_index), false);
  {
    quavel_server_peer &target = server_peers[index];
    QMutexLocker guard(&target.lock);
    target.queue_copy(local);
    target.eq_text = text;
  }
  return relock(gen);
}

void broadcast(const uint8_t *msg, int except, bool skip_if_queued) {
  for (uint32_t s = 0; s < quavel_max_peers; s++) {
    if (int(s) == except) continue;
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    if (!peer.active) continue;
    if (skip_if_queued && peer.output_pkt.queue.find_type(msg[1])) continue;
    peer.queue_copy(msg);
  }
}

void broadcast_introduction(const uint8_t *msg, uint32_t except) {
  for (uint32_t s = 0; s < quavel_max_peers; s++) {
    if (s == except) continue;
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    if (peer.active && peer.introduced) peer.queue_copy(msg);
  }
}

void quavel_server_admit(const quavel_socket_address &source, const uint8_t *datagram) {
  const uint8_t *candidate = nullptr;
  quavel_walk_messages(datagram, [&candidate](const uint8_t *msg) {
    if (!candidate && msg[1] == QUAVEL_TYPE_PING_REQUEST && msg[2] == 0 && msg[3] == 0) candidate = msg;
  });
  if (!candidate || candidate[0] < 4) return;
  uint64_t offered = 0;
  for (int i = 7; i >= 0; i--) offered = (offered << 8) | candidate[8 + i];
  if (quavel_password != 0 && offered != quavel_password &&
      !(quavel_mixer_password != 0 && offered == quavel_mixer_password))
    return;

  // The one place where a thread holds two slot locks; see server_peer.h.
  QMutexLocker admission(&quavel_admission_mutex);

  // Routing skipped slots by their route key without locks; under the
  // admission lock look again the slow way, so that an address whose slot was
  // being published at that moment is never given a second one.
  for (uint32_t s = quavel_max_peers; s-- > 0;) {
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    if (peer.active && peer.address[0].compare(source)) {
      peer.input_pkt.store(datagram);
      return;
    }
  }

  quavel_server_peer *slot = nullptr;
  for (uint32_t s = quavel_max_peers; s-- > 0;) {
    server_peers[s].lock.lock();
    if (!server_peers[s].active) {
      slot = &server_peers[s];
      break;
    }
    server_peers[s].lock.unlock();
  }
  if (!slot) return;

  slot->mixer_access = quavel_mixer_password == 0 || offered == quavel_mixer_password;
  slot->active = true;
  // A client can arrive while the other ports' receive threads are still
  // creating their sockets; its 15 paths must not keep a missing descriptor.
  quavel_socket_wait_ready();
  const quavel_socket_address *locals = source.family() == AF_INET ? quavel_socket_v4 : quavel_socket_v6;
  for (int k = 0; k < QUAVEL_PORTS; k++) {
    slot->address[k] = source;
    slot->address[k].fd = locals[k].fd;
  }
  slot->gain = 1.0f;
  slot->pan = 0.0f;
  slot->eq_text = QByteArray();
  slot->input_pkt.store(datagram);
  send_welcome(*slot);
  send_mixer_state(*slot);
  quavel_route_keys[slot->slot_index].store(route_hash(source), std::memory_order_release);
  const uint32_t index = slot->slot_index;
  slot->lock.unlock();

  // Nobody keeps a stale mute, solo, invert or gain for the newcomer.
  for (uint32_t s = quavel_max_peers; s-- > 0;) {
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    peer.set_mix_bit(index, 0);
  }
}

void quavel_server_dispatch(const quavel_socket_address &source, const uint8_t *buffer) {
  // The route key lets a datagram skip every slot whose address cannot match
  // without taking its lock; the match itself is decided under the lock.
  const uint64_t key = route_hash(source);
  for (uint32_t s = quavel_max_peers; s-- > 0;) {
    if (quavel_route_keys[s].load(std::memory_order_acquire) != key) continue;
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    if (peer.active && peer.address[0].compare(source)) {
      peer.input_pkt.store(buffer);
      return;
    }
  }
  quavel_server_admit(source, buffer);
}

void quavel_server_kick(int64_t n) {
  if (quavel_max_peers == 0 || !server_peers || n < 1 || n > int64_t(quavel_max_peers)) return;
  // Emitted from the command-port thread; the slot lives on the main thread,
  // so the time-out runs there, exactly as after a link time-out.
  emit server_peers[n - 1].output_pkt.pendingTimeout();
}

void quavel_server_lyrics(const uint8_t *bytes, size_t n) {
  if (quavel_max_peers == 0 || !server_peers) return;
  uint8_t msg[QUAVEL_MSG_AREA];
  setRawData(msg, QUAVEL_TYPE_LYRICS_REPLY, bytes, n < QUAVEL_RAW_DATA_MAX ? n : QUAVEL_RAW_DATA_MAX, 0);
  broadcast(msg, -1, false);
}

int32_t quavel_gain_step_factor(uint8_t bits) {
  // floor(2^(e / 2)) for e = step + 16 = 0..31: 1, 1, 2, 2, 4, 5, ..., 256 at
  // step 0, 362 at step 1, 46340 at step 15.
  static const std::array<int32_t, 32> table = [] {
    std::array<int32_t, 32> t{};
    for (int e = 0; e < 32; e++) t[size_t(e)] = int32_t(std::floor(std::pow(2.0, double(e) / 2.0)));
    return t;
  }();
  return table[size_t((int8_t(bits) >> 3) + 16)];
}

void quavel_server_init() {
  QUAVEL_ASSERT(quavel_max_peers >= 1 && quavel_max_peers <= QUAVEL_PEERS_MAX);
  if (!server_peers) {
    // One block, constructed in slot order, never freed while running. Each
    // slot spans more than half a megabyte, mostly its input packetizer, and
    // the tick touches a little of every slot every millisecond: huge pages
    // spare it a TLB miss per touch.
    const size_t bytes = sizeof(quavel_server_peer) * quavel_max_peers;
    constexpr size_t HUGE_PAGE = size_t(2) << 20;
    void *block = nullptr;
    if (posix_memalign(&block, HUGE_PAGE, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE) != 0)
      throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(block, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
#endif
    server_peers = static_cast<quavel_server_peer *>(block);
    for (uint32_t s = 0; s < quavel_max_peers; s++) new (&server_peers[s]) quavel_server_peer(s);
  }
  quavel_server_tick_init();
  quavel_set_dispatcher(quavel_server_dispatch);
}

void quavel_server_set_jitter(uint16_t input_samples, uint16_t output_samples) {
  for (uint32_t s = 0; s < quavel_max_peers; s++) {
    quavel_server_peer &peer = server_peers[s];
    QMutexLocker guard(&peer.lock);
    peer.in_audio[0].jitter = peer.in_audio[1].jitter = input_samples;
    peer.out_audio[0].jitter = peer.out_audio[1].jitter = output_samples;
  }
}
