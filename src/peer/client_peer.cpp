/*
 * Runs the client's side of the link, with `lock` serialising the network, tick, audio and main
 * threads. quavel_client_dispatch() only stores datagrams that come from one of the server's
 * addresses; tick() later takes them out, feeds audio and MIDI to the playback buffers, and turns
 * reliable messages into signals or replies. The same tick then moves sound card input through
 * mixing and limiting into one outgoing datagram. connect_locked() must fill the addresses before
 * it queues anything, because address[0].fd alone decides whether the peer counts as connected,
 * and reset() ends that state.
 */
#include "peer/client_peer.h"

#include <QFile>
#include <QMetaType>
#include <QMutexLocker>
#include <cstring>

#include "core/limiter.h"
#include "protocol/codec.h"
#include "protocol/link.h"
#include "protocol/protocol.h"

quavel_client_peer *quavel_client = nullptr;

namespace {

// Jitter setting of all six client buffers, in samples.
constexpr uint16_t CLIENT_JITTER = 768;
// Every this many ticks the buffers re-centre and the port order is renewed.
constexpr uint16_t MAINTENANCE_MASK = 16383;
// The icon sender pads with blanks so the SVG text stays valid.
constexpr uint8_t ICON_FILL = 0x20;
// A bit in the ping flags: the client asks with it, and only a ping reply that carries it back
// switches sending to all ports.
constexpr uint8_t PING_FLAG_MULTI_PORT = 2;

// MIDI bytes sent in this tick; tick thread only. A tick that sent some sends
// none the next time, so that the server's merge never sees two in a row.
struct {
  uint8_t data[QUAVEL_MIDI_PER_DGRAM];
  size_t count;
} client_midi_out;

// The order matches effects[] and the `which` argument of trigger_effect().
const char *const effect_resources[2] = {
    ":/sounds/new_message_float32le_48kHz_1ch.raw",
    ":/sounds/new_user_float32le_48kHz_1ch.raw",
};

// Text payloads are padded with zero bytes up to a word; they are not part of the text.
size_t text_length(const uint8_t *bytes, size_t n) {
  while (n > 0 && bytes[n - 1] == 0) n--;
  // Only trailing zeros are cut: "abc" padded to 4 bytes gives 3, a payload of nothing but zeros
  // gives 0, and a zero between letters stays.
  return n;
}

// MIDI message: the bytes from byte 4, zero padded to a word, byte 2 the pad count.
size_t make_midi_message(uint8_t *msg, const uint8_t *bytes, size_t n) {
  // The outer modulo turns a pad of 4 into 0: n = 5 gives 3, n = 8 gives 0.
  const size_t pad = (4 - n % 4) % 4;
  std::memset(msg, 0, 4 + n + pad);
  // The length byte counts 4-byte words including the header: 5 bytes with pad 3 give 1 + 8 / 4 =
  // 3 words, and the function returns 12.
  msg[0] = uint8_t(1 + (n + pad) / 4);
  msg[1] = QUAVEL_TYPE_MIDI_PACKET;
  msg[2] = uint8_t(pad);
  std::memcpy(msg + 4, bytes, n);
  return 4 + n + pad;
}

// A resource that can't be opened leaves len and pos at 0, which reads as "not playing", so a
// later trigger_effect() has nothing to play.
void load_effect(quavel_sound_effect &effect, const char *resource) {
  QFile f(QString::fromLatin1(resource));
  effect.len = 0;
  if (f.open(QIODevice::ReadOnly)) {
    const QByteArray raw = f.readAll();
    // Integer division drops a tail shorter than one float: 10 bytes give 2 samples.
    const qsizetype count = raw.size() / qsizetype(sizeof(float));
    effect.samples = new float[size_t(count > 0 ? count : 1)];
    // The resources are little-endian, like every host this runs on.
    std::memcpy(effect.samples, raw.constData(), size_t(count) * sizeof(float));
    effect.len = int32_t(count);
  }
  effect.pos = effect.len;
  effect.volume = 0;
}

}  // namespace

// Q_INIT_RESOURCE can't be used inside a namespace, hence this function at global scope. It has to
// run before load_effect() opens the ":/sounds" paths.
static void init_client_resources() { Q_INIT_RESOURCE(client_sounds); }

quavel_client_peer::quavel_client_peer() {
  // Queued signal arguments are copied by type name on the receiving side.
  qRegisterMetaType<uint8_t>("uint8_t");
  // Registered without a space before the star, the normalized spelling under which Qt looks up
  // signal argument types.
  qRegisterMetaType<QString *>("QString*");
  qRegisterMetaType<QByteArray *>("QByteArray*");
  init_client_resources();

  for (auto &b : in_audio) b.jitter = CLIENT_JITTER;
  for (auto &b : out_audio) b.jitter = CLIENT_JITTER;
  for (auto &b : local_audio) b.jitter = CLIENT_JITTER;
  for (int i = 0; i < 2; i++) load_effect(effects[i], effect_resources[i]);

  reset();

  // Always queued: the signal is emitted under lock, which the slot takes itself.
  connect(&output_pkt, SIGNAL(pendingWatchdog()), this, SLOT(handle_pending_watchdog()),
          Qt::QueuedConnection);
  // These use the default connection type: emitted on the tick thread, they are queued to this
  // object's thread. An emit on the object's own thread would run the slot at once with `lock`
  // held. The slots delete the text, so no other receiver may delete it too.
  connect(this, SIGNAL(receivedChat(QString *)), this, SLOT(handleChat(QString *)));
  connect(this, SIGNAL(receivedLyrics(QString *)), this, SLOT(handleLyrics(QString *)));
}

quavel_client_peer::~quavel_client_peer() {
  // A sound that failed to load has a null pointer here, which delete[] accepts.
  for (auto &e : effects) delete[] e.samples;
}

// Puts the link back to its unconnected state. The loaded effects, the recorder and the two sinks
// are left alone, since they outlive a connection.
void quavel_client_peer::reset() {
  for (auto &a : address) {
    std::memset(&a, 0, sizeof(a));
    // Zero would pass the fd >= 0 test in connected(), so clearing the structure is not enough.
    a.fd = -1;
  }
  input_pkt.reset();
  output_pkt.reset();
  std::memset(&midi_parse, 0, sizeof(midi_parse));
  midi_ring.clear();
  for (int ch = 0; ch < 2; ch++) {
    in_audio[ch].clear();
    out_audio[ch].clear();
    local_audio[ch].clear();
    input_level[ch] = 0;
  }
  balance[0] = 0;
  balance[1] = 1.0f;
  local_pan = 0;
  master_gain = 1.0f;
  master_pan = 0;
  uplink_peak = 0;
  out_peak = 0;
  speaker_peak = 0;
  std::memset(noteoff_echo, 0, sizeof(noteoff_echo));
  noteoff_pending = false;
  multi_port = false;
  local_bits = 0;
  send_format = QUAVEL_TYPE_AUDIO_SILENCE;
  local_eq.cleanup();
  master_eq.cleanup();
  // Lets the first name or icon reply of the next connection set the own slot again.
  self_index = -1;
}

// The caller gives up the node whatever happens and must not touch it afterwards.
void quavel_client_peer::queue_message(quavel_message_node *node) {
  QMutexLocker locker(&lock);
  if (!connected() || !output_pkt.queue.replace_or_append(node)) delete node;
}

// `lock` is not recursive, so calling this while holding it would deadlock; such callers use
// append_message_locked().
void quavel_client_peer::append_message(quavel_message_node *node) {
  QMutexLocker locker(&lock);
  append_message_locked(node);
}

void quavel_client_peer::append_message_locked(quavel_message_node *node) {
  if (connected())
    output_pkt.queue.append(node);
  else
    delete node;
}

// `server` must already carry an open socket: append_message_locked() tests address[0] and would
// delete all four messages otherwise. The ping goes first because the server admits an unknown
// address only on a datagram holding a ping request with an accepted password.
void quavel_client_peer::connect_locked(const quavel_socket_address &server, uint64_t password,
                                        bool want_multi_port, uint8_t downlink_code, uint8_t uplink_code,
                                        const QByteArray &nickname_utf8, const QByteArray &icon) {
  for (int k = 0; k < QUAVEL_PORTS; k++) {
    address[k] = server;
    // Entry k gets k increments, so address[3] is the server's port + 3.
    for (int i = 0; i < k; i++) address[k].incrementPort();
  }

  auto *ping = new quavel_message_node;
  quavel_make_ping(ping->data, password, want_multi_port ? PING_FLAG_MULTI_PORT : 0);
  append_message_locked(ping);

  auto *configure = new quavel_message_node;
  // Two words, because the format code sits in byte 4, the first byte of the second word; the
  // server ignores the code in a shorter message.
  configure->data[0] = 2;
  configure->data[1] = QUAVEL_TYPE_CONFIGURE_REQUEST;
  configure->data[4] = downlink_code;
  append_message_locked(configure);

  auto *name = new quavel_message_node;
  setRawData(name->data, QUAVEL_TYPE_NAME_REQUEST,
             reinterpret_cast<const uint8_t *>(nickname_utf8.constData()),
             size_t(qMin<qsizetype>(nickname_utf8.size(), QUAVEL_RAW_DATA_MAX)), 0);
  append_message_locked(name);

  auto *icon_node = new quavel_message_node;
  setRawData(icon_node->data, QUAVEL_TYPE_ICON_REQUEST, reinterpret_cast<const uint8_t *>(icon.constData()),
             size_t(qMin<qsizetype>(icon.size(), QUAVEL_RAW_DATA_MAX)), ICON_FILL);
  append_message_locked(icon_node);

  send_format = uplink_code;
}

void quavel_client_peer::disconnect_locked() {
  reset();
  // This ring holds MIDI waiting to be sent, which reset() does not touch; left filled, it would
  // go out on the next connection.
  if (quavel_midi_rings != nullptr) quavel_midi_rings[0].clear();
}

void quavel_client_peer::trigger_effect(int which, float volume) {
  if (which < 0 || which > 1) return;
  QMutexLocker locker(&lock);
  quavel_sound_effect &e = effects[which];
  // A trigger during playback neither restarts the sound nor changes its volume.
  if (volume > 0 && e.pos == e.len) {
    e.pos = 0;
    e.volume = volume;
  }
}

void quavel_client_peer::queue_ping_locked() {
  auto *node = new quavel_message_node;
  quavel_make_ping(node->data, 0, 0);
  output_pkt.queue.append(node);
}

void quavel_client_peer::handle_pending_watchdog() {
  QMutexLocker locker(&lock);
  // The signal arrives queued, so by now the link may be closed or another message may be waiting;
  // both are tested again.
  if (connected() && output_pkt.queue.empty()) queue_ping_locked();
}

// Frees the text even when no sink is set. As a queued call it runs without `lock`, so the sink
// may use operations that take it, such as trigger_effect().
void quavel_client_peer::handleChat(QString *text) {
  if (chat_sink) chat_sink(*text);
  delete text;
}

void quavel_client_peer::handleLyrics(QString *text) {
  if (lyrics_sink) lyrics_sink(*text);
  delete text;
}

void quavel_client_peer::receive_unsequenced(const uint8_t *msg) {
  const uint8_t type = msg[1];
  // The range test relies on the audio type codes being consecutive.
  if (type >= QUAVEL_TYPE_AUDIO_8_BIT_1CH && type <= QUAVEL_TYPE_AUDIO_32_BIT_2CH) {
    float left[QUAVEL_MAX_PKT];
    float right[QUAVEL_MAX_PKT];
    const size_t num = quavel_get_audio(msg, left, right);
    if (quavel_audio_is_mono(type)) {
      QUAVEL_ASSERT(num <= QUAVEL_MAX_PKT);
      // Mono goes to both sides so that they fill equally; tick() asks only in_audio[0] whether
      // playback has run empty.
      in_audio[0].addSamples(left, num);
      in_audio[1].addSamples(left, num);
    } else {
      QUAVEL_ASSERT(num <= (QUAVEL_MAX_PKT / 2));
      in_audio[0].addSamples(left, num);
      in_audio[1].addSamples(right, num);
    }
  } else if (type == QUAVEL_TYPE_MIDI_PACKET) {
    // A message of one word has no MIDI bytes, and the unsigned subtraction could wrap below zero.
    // With 3 words and pad 3 it leaves 12 - 4 - 3 = 5 bytes.
    if (msg[0] >= 2) midi_ring.put(msg + 4, quavel_msg_bytes(msg) - 4 - (msg[2] & 3));
  } else if (type == QUAVEL_TYPE_AUDIO_SILENCE) {
    in_audio[0].concealSamples(msg[2]);
    in_audio[1].concealSamples(msg[2]);
  }
}

// Runs with `lock` held. Text and icons are copied to the heap because the signals are delivered
// later, when the datagram's memory may have been reused.
void quavel_client_peer::receive_sequenced(const uint8_t *msg) {
  float values[QUAVEL_MAX_PKT];
  size_t count = 0;
  uint8_t mix = 0, index = 0;
  const uint8_t *bytes = nullptr;
  size_t n = 0;

  switch (msg[1]) {
    case QUAVEL_TYPE_PING_REQUEST:
      // At most one ping reply waits at a time; requests that arrive meanwhile get none of their
      // own.
      if (msg[0] >= 4 && output_pkt.queue.find_type(QUAVEL_TYPE_PING_REPLY) == nullptr) {
        auto *node = new quavel_message_node;
        quavel_make_ping_reply(node->data, msg, quavel_ping_flags(msg) & PING_FLAG_MULTI_PORT);
        output_pkt.queue.append(node);
      }
      break;
    case QUAVEL_TYPE_PING_REPLY:
      // Byte 16 opens the fifth word, so a shorter reply has no flags to read. Once set,
      // multi_port stays on until reset().
      if (msg[0] >= 5 && (msg[16] & PING_FLAG_MULTI_PORT)) multi_port = true;
      break;
    case QUAVEL_TYPE_LYRICS_REPLY:
      if (getRawData(msg, bytes, n) && n > 0)
        emit receivedLyrics(new QString(
            QString::fromUtf8(reinterpret_cast<const char *>(bytes), qsizetype(text_length(bytes, n)))));
      break;
    case QUAVEL_TYPE_CHAT_REPLY:
      if (getRawData(msg, bytes, n) && n > 0)
        emit receivedChat(new QString(
            QString::fromUtf8(reinterpret_cast<const char *>(bytes), qsizetype(text_length(bytes, n)))));
      break;
    case QUAVEL_TYPE_FADER_GAIN_REPLY:
    case QUAVEL_TYPE_FADER_PAN_REPLY:
      // A block that would run past the last slot is rejected whole, before any signal is emitted.
      if (getFaderValue(msg, mix, index, values, count) && count >= 1 && mix == 0 &&
          size_t(index) + count <= QUAVEL_PEERS_MAX) {
        QUAVEL_ASSERT(count <= QUAVEL_MAX_PKT);
        for (size_t i = 0; i < count; i++) {
          if (msg[1] == QUAVEL_TYPE_FADER_GAIN_REPLY)
            emit receivedFaderGain(0, uint8_t(index + i), values[i]);
          else
            emit receivedFaderPan(0, uint8_t(index + i), values[i]);
        }
      }
      break;
    case QUAVEL_TYPE_FADER_LEVEL_REPLY:
      // Levels come as left and right pairs: index 4 with count 6 covers slots 4, 5 and 6.
      if (getFaderValue(msg, mix, index, values, count) && mix == 0 && count >= 2 && count % 2 == 0 &&
          size_t(index) + count / 2 <= QUAVEL_PEERS_MAX) {
        QUAVEL_ASSERT(count <= QUAVEL_MAX_PKT);
        for (size_t i = 0; i < count / 2; i++)
          emit receivedFaderLevel(0, uint8_t(index + i), values[2 * i], values[2 * i + 1]);
      }
      break;
    case QUAVEL_TYPE_FADER_ICON_REPLY:
      if (getFaderData(msg, mix, index, bytes, n) && mix == 0) {
        // Comes before the icon signal, so receivers learn which slot is their own before its
        // contents arrive.
        note_own_slot(index);
        emit receivedFaderIcon(0, index, new QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(n)));
      }
      break;
    case QUAVEL_TYPE_FADER_NAME_REPLY:
      if (getFaderData(msg, mix, index, bytes, n) && mix == 0) {
        note_own_slot(index);
        emit receivedFaderName(0, index,
                               new QString(QString::fromUtf8(reinterpret_cast<const char *>(bytes),
                                                             qsizetype(text_length(bytes, n)))));
      }
      break;
    case QUAVEL_TYPE_FADER_EQ_REPLY:
      if (getFaderData(msg, mix, index, bytes, n) && mix == 0)
        emit receivedFaderEQ(0, index,
                             new QString(QString::fromLatin1(reinterpret_cast<const char *>(bytes),
                                                             qsizetype(text_length(bytes, n)))));
      break;
    case QUAVEL_TYPE_FADER_DISCONNECT_REPLY:
      if (getFaderData(msg, mix, index, bytes, n) && mix == 0) emit receivedFaderDisconnect(0, index);
      break;
    case QUAVEL_TYPE_LOCAL_GAIN_REPLY:
    case QUAVEL_TYPE_LOCAL_PAN_REPLY:
      // These replies address this client itself, so the value is stored here rather than
      // signalled to the panels.
      if (getFaderValue(msg, mix, index, values, count) && count == 1 && mix == 0 && index == 0) {
        if (msg[1] == QUAVEL_TYPE_LOCAL_GAIN_REPLY)
          master_gain = values[0];
        else
          master_pan = values[0];
      }
      break;
    case QUAVEL_TYPE_LOCAL_EQ_REPLY:
      if (getFaderData(msg, mix, index, bytes, n) && mix == 0 && index == 0) {
        // The payload has no guaranteed terminator; the extra byte leaves room for one even when n
        // is at its limit.
        char text[QUAVEL_FADER_DATA_MAX + 1];
        if (n > QUAVEL_FADER_DATA_MAX) n = QUAVEL_FADER_DATA_MAX;
        std::memcpy(text, bytes, n);
        text[n] = 0;
        master_eq.init(text);
      }
      break;
    case QUAVEL_TYPE_PORT_ORDER_REQUEST: {
      uint8_t order[QUAVEL_PORTS];
      // Decoding into a temporary keeps the current order intact when the message is rejected.
      if (getPortOrder(msg, order)) {
        std::memcpy(output_pkt.port_order, order, sizeof(order));
        auto *node = new quavel_message_node;
        node->data[0] = 1;
        node->data[1] = QUAVEL_TYPE_PORT_ORDER_REPLY;
        output_pkt.queue.append(node);
      }
      break;
    }
    case QUAVEL_TYPE_PORT_ORDER_REPLY:
      // The server has taken over the order built from these scores, so counting starts afresh.
      std::memset(input_pkt.scores, 0, sizeof(input_pkt.scores));
      break;
    default:
      break;  // consumed and acknowledged without effect
  }
}

// Relies on the server queueing a client's own name or icon reply ahead of the others'. Later
// calls change nothing until reset().
void quavel_client_peer::note_own_slot(uint8_t index) {
  if (self_index == -1) {
    self_index = index;
    emit receivedFaderSelf(0, index);
  }
}

void quavel_client_peer::handle_datagram(const uint8_t *dgram) {
  quavel_link_receive(
      output_pkt, dgram, [this](const uint8_t *msg) { receive_unsequenced(msg); },
      [this](const uint8_t *msg) { receive_sequenced(msg); });
}

// Receiving comes before sending, so replies queued by the handlers are already waiting when this
// tick's datagram is built.
void quavel_client_peer::tick() {
  QMutexLocker locker(&lock);
  if (!connected()) return;

  while (const uint8_t *dgram = input_pkt.get(in_audio[0].empty())) handle_datagram(dgram);

  if (output_pkt.queue.empty()) queue_ping_locked();

  if (client_midi_out.count != 0)
    client_midi_out.count = 0;
  else if (quavel_midi_rings != nullptr)
    client_midi_out.count = quavel_midi_rings[0].get(client_midi_out.data, QUAVEL_MIDI_PER_DGRAM);

  // Sized for a whole packet because the arrays are used again below, when packet-sized blocks
  // leave out_audio.
  float left[QUAVEL_SAMPLES_PER_PKT];
  float right[QUAVEL_SAMPLES_PER_PKT];
  local_audio[0].remSamples(left, QUAVEL_SAMPLES_PER_TICK);
  local_audio[1].remSamples(right, QUAVEL_SAMPLES_PER_TICK);

  // The tick follows the sound card: a filling uplink buffer means it runs too slowly.
  switch (local_audio[0].fillState()) {
    case quavel_audio_buffer::low:
      quavel_tick_drift = 1;
      break;
    case quavel_audio_buffer::high:
      quavel_tick_drift = -1;
      break;
    default:
      // Clears the correction as soon as the buffer is back in its normal range.
      quavel_tick_drift = 0;
      break;
  }

  if (quavel_audio_is_mono(send_format)) {
    // Averaging keeps the sum in range, 0.8 and 0.4 giving 0.6, and happens before the limiter so
    // that it sees the signal actually sent.
    for (size_t i = 0; i < QUAVEL_SAMPLES_PER_TICK; i++) left[i] = right[i] = (left[i] + right[i]) * 0.5f;
  }
  quavel_limit(left, right, QUAVEL_SAMPLES_PER_TICK, out_peak);
  out_audio[0].addSamples(left, QUAVEL_SAMPLES_PER_TICK);
  out_audio[1].addSamples(right, QUAVEL_SAMPLES_PER_TICK);

  uint8_t msg[QUAVEL_MSG_AREA];
  if (client_midi_out.count != 0)
    output_pkt.append(msg, make_midi_message(msg, client_midi_out.data, client_midi_out.count));
  // Sequence numbers 6 and 7 carry audio, 8 does not. Three ticks add three tick blocks and two
  // packets remove two packet blocks, so out_audio holds its level only if a packet is one and a
  // half ticks long.
  if (output_pkt.pkt_seq % 3 != 2) {
    out_audio[0].remSamples(left, QUAVEL_SAMPLES_PER_PKT);
    out_audio[1].remSamples(right, QUAVEL_SAMPLES_PER_PKT);
    size_t len = quavel_put_audio(msg, send_format, left, right, QUAVEL_SAMPLES_PER_PKT);
    // No audio was encoded, so a silence message states how many samples the server must conceal.
    // The samples have left out_audio all the same, which keeps it from filling up.
    if (len == 0) {
      std::memset(msg, 0, 4);
      msg[0] = 1;
      msg[1] = QUAVEL_TYPE_AUDIO_SILENCE;
      msg[2] = QUAVEL_SAMPLES_PER_PKT;
      len = 4;
    }
    output_pkt.append(msg, len);
  }
  // Consecutive datagrams step through the received port order: sequence 17 with 15 ports uses
  // port_order[2]. The outer modulo keeps an entry of that order from indexing past the address
  // array.
  const quavel_socket_address &via =
      multi_port ? address[output_pkt.port_order[output_pkt.pkt_seq % QUAVEL_PORTS] % QUAVEL_PORTS]
                 : address[0];
  output_pkt.send(via);

  // True once in 16384 ticks, about every 16 seconds; the mask works because it is a power of two
  // minus one.
  if ((quavel_ticks & MAINTENANCE_MASK) == 0) {
    // out_audio is left out: tick() both fills and drains it, so no second clock can make it
    // drift.
    local_audio[0].requestAdjust();
    local_audio[1].requestAdjust();
    in_audio[0].requestAdjust();
    in_audio[1].requestAdjust();
    // Skipped while an earlier request still waits, so unsent port orders do not pile up.
    if (output_pkt.queue.find_type(QUAVEL_TYPE_PORT_ORDER_REQUEST) == nullptr) {
      auto *node = new quavel_message_node;
      setPortOrder(node->data, input_pkt.scores);
      output_pkt.queue.append(node);
    }
  }
}

// Returns true even without a connection, whereas server_tick() returns true only while a slot is
// occupied.
bool quavel_client_tick() {
  if (quavel_client != nullptr) quavel_client->tick();
  return true;
}

void quavel_client_dispatch(const quavel_socket_address &source, const uint8_t *buffer) {
  quavel_client_peer *peer = quavel_client;
  if (peer == nullptr) return;
  QMutexLocker locker(&peer->lock);
  // After a disconnect the addresses are zeroed and must not be compared with a source.
  if (!peer->connected()) return;
  for (const auto &a : peer->address) {
    // Any of the server's ports is accepted as source; datagrams from elsewhere are dropped.
    // Storing is all that happens here, and tick() does the processing.
    if (source.compare(a)) {
      peer->input_pkt.store(buffer);
      return;
    }
  }
}
