/*
 * Plays the server's side of the link by hand and checks the client's reaction. connectPeer opens
 * the link, tick makes the client send one datagram, and receive reads it from the fake server's
 * sockets. In the other direction deliver packs messages into a datagram and passes it to
 * handle_datagram, whose effects show in signals, fields and the output queue. Calls ending in
 * _locked and direct access to shared state are made with peer->lock held, while tick and the
 * queueing calls are made without it. Ports stay open for the whole run, but the peer and the
 * sequence counters are new for each case.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QtTest>
#include <cstring>
#include <memory>

#include "core/quavel.h"
#include "peer/client_peer.h"
#include "protocol/codec.h"
#include "protocol/protocol.h"

namespace {

// UDP ports of this test on 127.0.0.1: the client's socket, then the fake
// server's 15 ports.
// Other programs' ephemeral ports may land in the range, so the first free
// client port and the first free run of 15 server ports are taken.
constexpr uint16_t CLIENT_PORTS_FIRST = 33000;
constexpr uint16_t SERVER_PORTS_FIRST = 33020;
// Limits the first port of a run, not the last: runs start at 33020, 33035 and so on up to 33200,
// which reaches to 33214.
constexpr uint16_t SERVER_PORTS_LAST = 33200;

// Returns a socket bound to the loopback address, or -1 when the port is taken. Address reuse is
// not asked for, so an occupied port really fails and the callers can move on to the next one.
int bound_socket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

QByteArray message(const uint8_t *msg, size_t n) {
  return QByteArray(reinterpret_cast<const char *>(msg), qsizetype(n));
}

// Builds a reply with count equal values starting at slot index. Neither is checked against the
// slot range, since the tests also need lists that are empty or run past slot 255.
QByteArray faderValues(uint8_t type, uint8_t mix, uint8_t index, int count, float value = 0.5f) {
  uint8_t msg[QUAVEL_MSG_AREA];
  std::vector<float> values(size_t(count), value);
  return message(msg, setFaderValue(msg, type, mix, index, values.data(), size_t(count)));
}

QByteArray faderData(uint8_t type, uint8_t mix, uint8_t index, const QByteArray &bytes) {
  uint8_t msg[QUAVEL_MSG_AREA];
  return message(msg,
                 setFaderData(msg, type, mix, index, reinterpret_cast<const uint8_t *>(bytes.constData()),
                              size_t(bytes.size())));
}

QByteArray rawData(uint8_t type, const QByteArray &bytes) {
  uint8_t msg[QUAVEL_MSG_AREA];
  return message(msg, setRawData(msg, type, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                 size_t(bytes.size()), 0));
}

}  // namespace

// The client peer against a fake server made of plain loopback sockets: the
// test writes the server's datagrams and reads what the client sends.
class tst_client_peer : public QObject {
  Q_OBJECT

  std::unique_ptr<quavel_client_peer> peer;
  int client_fd = -1;
  // Entry k listens on server_base + k, so the index that receives a datagram tells which server
  // port the client chose.
  int server_fd[QUAVEL_PORTS];
  uint16_t server_base = 0;
  // Must rise by one per reliable message, in step with what the client expects, and so restarts
  // together with the peer in init.
  uint8_t seq_from_server = 0;  // sequence number of the next reliable message we send
  uint8_t pkt_from_server = 0;

  quavel_socket_address serverAddress() {
    quavel_socket_address a;
    std::memset(&a, 0, sizeof(a));
    a.addr.v4.sin_family = AF_INET;
    a.addr.v4.sin_port = htons(server_base);
    a.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.fd = client_fd;
    return a;
  }

  void connectPeer() {
    QMutexLocker l(&peer->lock);
    // The formats 4 and 6 differ on purpose: 4 is what the client asks to be sent and 6 what it
    // sends itself, so mixing them up would show in connectSequence.
    peer->connect_locked(serverAddress(), 0x1122334455667788ull, true, 4, 6, "Alice", "<svg/>");
  }

  // Delivers one datagram of messages to the client as the input packetizer would.
  void deliver(const QList<QByteArray> &messages) {
    // handle_datagram is given no length, so what follows the last message matters: the buffer is
    // zeroed beyond it.
    uint8_t dgram[2048] = {};
    dgram[0] = pkt_from_server++;
    size_t off = 1;
    for (QByteArray m : messages) {
      // Byte 1 of a message is its type and byte 2 the sequence number, filled in for reliable
      // types only. Unsequenced messages may use byte 2 for content, like the 72 in the silence
      // message, and must keep it. The loop copies each message, so a test can deliver the same
      // one twice.
      if (quavel_type_is_sequenced(uint8_t(m[1]))) m[2] = char(seq_from_server++);
      std::memcpy(dgram + off, m.constData(), size_t(m.size()));
      off += size_t(m.size());
    }
    QMutexLocker l(&peer->lock);
    // Signals reach directly connected receivers before this returns, so the tests can look at
    // their spies right after deliver.
    peer->handle_datagram(dgram);
  }

  // Next datagram the client sent to server port base + k, or empty after 2 s.
  QByteArray receive(int k = 0) {
    pollfd p{server_fd[k], POLLIN, 0};
    // An empty result stands for a time-out, so a client that sends nothing fails the test instead
    // of hanging it.
    if (::poll(&p, 1, 2000) != 1) return {};
    char buf[2048];
    const ssize_t n = ::recv(server_fd[k], buf, sizeof(buf), 0);
    return QByteArray(buf, qsizetype(n > 0 ? n : 0));
  }

  // Lists the types from the front of the queue, which shows both the order and whether something
  // was queued twice.
  QList<uint8_t> queuedTypes() {
    QList<uint8_t> types;
    for (quavel_message_node *n = peer->output_pkt.queue.first; n != nullptr; n = n->next) types << n->type();
    return types;
  }

 private slots:
  void initTestCase() {
    for (uint16_t p = CLIENT_PORTS_FIRST; p < SERVER_PORTS_FIRST && client_fd < 0; p++)
      client_fd = bound_socket(p);
    QVERIFY(client_fd >= 0);
    // Tries whole runs of ports. If one port in a run is taken, the sockets bound so far are
    // closed and the next run starts 15 higher; when no run is free, server_base ends above the
    // limit and the check below fails.
    for (server_base = SERVER_PORTS_FIRST; server_base <= SERVER_PORTS_LAST; server_base += QUAVEL_PORTS) {
      int k = 0;
      for (; k < QUAVEL_PORTS; k++) {
        server_fd[k] = bound_socket(uint16_t(server_base + k));
        if (server_fd[k] < 0) break;
      }
      if (k == QUAVEL_PORTS) break;
      while (k-- > 0) ::close(server_fd[k]);
    }
    QVERIFY(server_base <= SERVER_PORTS_LAST);
    // Static because the global pointer set below outlives this function.
    static quavel_midi_ring ring;
    ring.clear();
    quavel_midi_rings = &ring;
  }
  void cleanupTestCase() {
    ::close(client_fd);
    for (int fd : server_fd) ::close(fd);
  }
  void init() {
    // Datagrams a previous case left unread would be taken for this one's.
    for (int fd : server_fd) {
      char buf[2048];
      // Non-blocking, so the loop ends when the socket is empty. The sockets are shared by all
      // cases, which is why leftovers are possible.
      while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
      }
    }
    // No tick thread here: keep the tick counter off the 16384-tick maintenance slot.
    quavel_ticks = 1;
    peer = std::make_unique<quavel_client_peer>();
    seq_from_server = 0;
    pkt_from_server = 0;
    quavel_midi_rings[0].clear();
  }

  // connect_locked only fills in the addresses and queues the opening messages; sending starts
  // with the first tick.
  void connectSequence() {
    connectPeer();
    QVERIFY(peer->connected());
    QCOMPARE(peer->send_format, uint8_t(6));
    for (int k = 0; k < QUAVEL_PORTS; k++) {
      QCOMPARE(peer->address[k].port(), uint16_t(server_base + k));
      QCOMPARE(peer->address[k].fd, client_fd);
    }
    QCOMPARE(queuedTypes(), (QList<uint8_t>{QUAVEL_TYPE_PING_REQUEST, QUAVEL_TYPE_CONFIGURE_REQUEST,
                                            QUAVEL_TYPE_NAME_REQUEST, QUAVEL_TYPE_ICON_REQUEST}));
    const uint8_t *ping = peer->output_pkt.queue.first->data;
    uint64_t password;
    // Copied out rather than read through a cast pointer, as the bytes need not be aligned for a
    // 64-bit read.
    std::memcpy(&password, ping + 8, 8);
    QCOMPARE(password, 0x1122334455667788ull);
    QCOMPARE(ping[16], uint8_t(2));
    const uint8_t *configure = peer->output_pkt.queue.first->next->data;
    // Two words: the header and one word of content, which begins with the requested downlink
    // format 4.
    QCOMPARE(configure[0], uint8_t(2));
    QCOMPARE(configure[4], uint8_t(4));
    const uint8_t *icon = peer->output_pkt.queue.last->data;
    QCOMPARE(message(icon, 12), QByteArray("\x03\x43\0\0<svg/>  ", 12));  // padded with blanks
  }

  void firstDatagrams() {
    connectPeer();
    peer->tick();
    // Data datagram 0: the uplink audio (24-bit stereo), then the ping it carries for the first time.
    QByteArray d = receive();
    QVERIFY(!d.isEmpty());
    QCOMPARE(uint8_t(d[0]), uint8_t(0));
    QCOMPARE(uint8_t(d[2]), uint8_t(6));
    const int audio_len = uint8_t(d[1]) * 4;
    // The length byte counts words of four bytes: 4 of header and 72 frames of two 3-byte samples
    // make 436 bytes, so the byte is 109. A full block is sent although no audio has been supplied
    // yet.
    QCOMPARE(audio_len, 4 + 72 * 6);
    // Byte 0 of the datagram is the packet number, so the audio starts at 1, the next message at
    // 437, and its type is at 438.
    QCOMPARE(uint8_t(d[1 + audio_len + 1]), uint8_t(QUAVEL_TYPE_PING_REQUEST));
    peer->tick();
    QCOMPARE(uint8_t(receive()[0]), uint8_t(1));
    peer->tick();
    // Of each three datagrams the third is parity, which is why other tests skip numbers that
    // leave 2 when divided by 3.
    QCOMPARE(uint8_t(receive()[0]), uint8_t(2));  // parity
  }

  void midiIsSentOncePerTwoTicks() {
    connectPeer();
    const uint8_t bytes[20] = {0x90, 0x3c, 0x40, 0x80, 0x3c, 0x00, 1,  2,  3,  4,
                               5,    6,    7,    8,    9,    10,   11, 12, 13, 14};
    {
      QMutexLocker l(&peer->lock);
      // Twenty bytes are more than one message takes: 16 go out first and 4 are left over.
      quavel_midi_rings[0].put(bytes, sizeof(bytes));
    }
    peer->tick();
    QByteArray d = receive();
    QCOMPARE(uint8_t(d[2]), uint8_t(QUAVEL_TYPE_MIDI_PACKET));
    QCOMPARE(uint8_t(d[1]), uint8_t(5));  // 16 bytes
    // Content starts at 5: one byte of packet number and four of message header.
    QCOMPARE(d.mid(5, 16), message(bytes, 16));
    peer->tick();
    d = receive();
    QVERIFY(uint8_t(d[2]) != QUAVEL_TYPE_MIDI_PACKET);
    peer->tick();  // parity datagram: the remaining bytes ride in it
    d = receive();
    peer->tick();
    d = receive();
    QCOMPARE(uint8_t(d[0]), uint8_t(3));
    QCOMPARE(uint8_t(d[2]), uint8_t(QUAVEL_TYPE_MIDI_PACKET));
    QCOMPARE(d.mid(5, 4), message(bytes + 16, 4));
  }

  void faderReplies_data() {
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("first");
    const QByteArray level = SIGNAL(receivedFaderLevel(uint8_t, uint8_t, float, float));
    const QByteArray gain = SIGNAL(receivedFaderGain(uint8_t, uint8_t, float));
    const QByteArray pan = SIGNAL(receivedFaderPan(uint8_t, uint8_t, float));
    // Levels come in left and right pairs, so 64 values cover 32 slots, 224 to 255, which just
    // fits.
    QTest::newRow("level at 224") << faderValues(QUAVEL_TYPE_FADER_LEVEL_REPLY, 0, 224, 64) << level << 32
                                  << 224;
    // 240 + 32 = 272 is past the 256 slots. The whole message is refused, including the slots that
    // would fit.
    QTest::newRow("level at 240 reaches beyond 255")
        << faderValues(QUAVEL_TYPE_FADER_LEVEL_REPLY, 0, 240, 64) << level << 0 << 0;
    // The last value would have no partner, so no pair is taken from the list.
    QTest::newRow("level with an odd count")
        << faderValues(QUAVEL_TYPE_FADER_LEVEL_REPLY, 0, 0, 63) << level << 0 << 0;
    // This client follows mix 0; replies for another mix must not move its faders.
    QTest::newRow("level from another mix")
        << faderValues(QUAVEL_TYPE_FADER_LEVEL_REPLY, 1, 0, 64) << level << 0 << 0;
    QTest::newRow("gains of 32 slots")
        << faderValues(QUAVEL_TYPE_FADER_GAIN_REPLY, 0, 32, 32) << gain << 32 << 32;
    QTest::newRow("gain at the last slot")
        << faderValues(QUAVEL_TYPE_FADER_GAIN_REPLY, 0, 255, 1) << gain << 1 << 255;
    // Gains hold one value per slot, so 255 + 2 goes one too far, and slot 255 is not updated
    // either.
    QTest::newRow("gains beyond 255")
        << faderValues(QUAVEL_TYPE_FADER_GAIN_REPLY, 0, 255, 2) << gain << 0 << 0;
    QTest::newRow("empty gain list") << faderValues(QUAVEL_TYPE_FADER_GAIN_REPLY, 0, 0, 0) << gain << 0 << 0;
    QTest::newRow("pans") << faderValues(QUAVEL_TYPE_FADER_PAN_REPLY, 0, 3, 5) << pan << 5 << 3;
  }
  void faderReplies() {
    QFETCH(QByteArray, msg);
    QFETCH(QByteArray, signal);
    QFETCH(int, count);
    QFETCH(int, first);
    connectPeer();
    QSignalSpy spy(peer.get(), signal.constData());
    deliver({msg});
    QCOMPARE(spy.size(), count);
    if (count > 0) {
      QCOMPARE(spy.first().at(0).value<uint8_t>(), uint8_t(0));
      QCOMPARE(spy.first().at(1).value<uint8_t>(), uint8_t(first));
      // One signal per slot in rising order: with 32 gains from slot 32 the last must name slot
      // 63.
      QCOMPARE(spy.last().at(1).value<uint8_t>(), uint8_t(first + count - 1));
      QVERIFY(std::fabs(spy.first().at(2).toFloat() - 0.5f) < 1e-3f);
    }
    // Whatever the content, the reply was accepted in sequence.
    QCOMPARE(peer->output_pkt.seq_rx, uint8_t(1));
    // An acknowledgement is due even in the rows that raise no signal: bad content does not break
    // the sequence.
    QVERIFY(peer->output_pkt.ack_needed);
  }

  void localReplies_data() {
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<float>("gain");
    QTest::addColumn<float>("pan");
    // The setting is taken from a message with exactly one value at index 0. The other rows must
    // leave the starting values, gain 1 and pan 0, as they are.
    QTest::newRow("gain, one value") << faderValues(QUAVEL_TYPE_LOCAL_GAIN_REPLY, 0, 0, 1, 0.25f) << 0.25f
                                     << 0.0f;
    QTest::newRow("gain, two values")
        << faderValues(QUAVEL_TYPE_LOCAL_GAIN_REPLY, 0, 0, 2, 0.25f) << 1.0f << 0.0f;
    QTest::newRow("gain, index 1") << faderValues(QUAVEL_TYPE_LOCAL_GAIN_REPLY, 0, 1, 1, 0.25f) << 1.0f
                                   << 0.0f;
    QTest::newRow("pan, one value") << faderValues(QUAVEL_TYPE_LOCAL_PAN_REPLY, 0, 0, 1, -0.5f) << 1.0f
                                    << -0.5f;
    QTest::newRow("pan, two values") << faderValues(QUAVEL_TYPE_LOCAL_PAN_REPLY, 0, 0, 2, -0.5f) << 1.0f
                                     << 0.0f;
  }
  void localReplies() {
    QFETCH(QByteArray, msg);
    QFETCH(float, gain);
    QFETCH(float, pan);
    connectPeer();
    deliver({msg});
    QVERIFY(std::fabs(peer->master_gain - gain) < 1e-3f);
    QVERIFY(std::fabs(peer->master_pan - pan) < 1e-3f);
  }

  void ownSlotSetOnce() {
    connectPeer();
    QSignalSpy self(peer.get(), SIGNAL(receivedFaderSelf(uint8_t, uint8_t)));
    QSignalSpy names(peer.get(), SIGNAL(receivedFaderName(uint8_t, uint8_t, QString *)));
    QSignalSpy icons(peer.get(), SIGNAL(receivedFaderIcon(uint8_t, uint8_t, QByteArray *)));
    // Slot 7 carries the name and icon that connectPeer sent, so the client takes it as its own.
    // The zero padding after "Alice" must not end up in the name.
    deliver({faderData(QUAVEL_TYPE_FADER_NAME_REPLY, 0, 7, QByteArray("Alice\0\0\0", 8)),
             faderData(QUAVEL_TYPE_FADER_ICON_REPLY, 0, 7, "<svg/>"),
             faderData(QUAVEL_TYPE_FADER_NAME_REPLY, 0, 3, "Bob")});
    // The same icon in another slot, in a later datagram, must not move the client's own slot once
    // it is known.
    deliver({faderData(QUAVEL_TYPE_FADER_ICON_REPLY, 0, 9, "<svg/>")});
    QCOMPARE(peer->self_index, 7);
    QCOMPARE(self.size(), 1);
    QCOMPARE(self.first().at(1).value<uint8_t>(), uint8_t(7));
    QCOMPARE(names.size(), 2);
    QCOMPARE(icons.size(), 2);
    for (const auto &args : names) {
      // The signal hands over a bare pointer and the spy merely stores it, so the test has to
      // delete each string, and each icon below.
      QString *s = args.at(2).value<QString *>();
      QVERIFY(*s == "Alice" || *s == "Bob");
      delete s;
    }
    for (const auto &args : icons) delete args.at(2).value<QByteArray *>();

    QMutexLocker l(&peer->lock);
    // Forgetting the slot matters for a new connection, where the server may assign a different
    // one.
    peer->reset();
    QCOMPARE(peer->self_index, -1);
  }

  void textReplies() {
    connectPeer();
    QString chat, lyrics;
    // Chat and lyrics go to callbacks instead of signals, so the texts are caught in local
    // variables.
    peer->chat_sink = [&](const QString &s) { chat = s; };
    peer->lyrics_sink = [&](const QString &s) { lyrics = s; };
    QSignalSpy eq(peer.get(), SIGNAL(receivedFaderEQ(uint8_t, uint8_t, QString *)));
    QSignalSpy gone(peer.get(), SIGNAL(receivedFaderDisconnect(uint8_t, uint8_t)));
    deliver({rawData(QUAVEL_TYPE_CHAT_REPLY, QString("[Bob]: hällo").toUtf8()),
             rawData(QUAVEL_TYPE_LYRICS_REPLY, "la la"),
             faderData(QUAVEL_TYPE_FADER_EQ_REPLY, 0, 4, "norm\n\xe9"),
             faderData(QUAVEL_TYPE_FADER_DISCONNECT_REPLY, 0, 4, "")});
    QCOMPARE(chat, QString("[Bob]: hällo"));  // the direct connection ran the slot already
    QCOMPARE(lyrics, QString("la la"));
    QCOMPARE(eq.size(), 1);
    QString *text = eq.first().at(2).value<QString *>();
    // Equalizer text is read as Latin-1, one character per byte, while chat above is UTF-8.
    // Decoded as UTF-8, the single byte e9 would be invalid.
    QCOMPARE(*text, QString::fromLatin1("norm\n\xe9"));
    delete text;
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().at(1).value<uint8_t>(), uint8_t(4));
  }

  void pingAndPortOrder() {
    connectPeer();
    uint8_t ping[QUAVEL_MSG_AREA];
    quavel_make_ping(ping, 0, 2);
    uint8_t order[5 * 4] = {5, 88, 0, 0};
    // Fifteen entries in reverse, 14 down to 0, follow the 4-byte header. The twentieth byte stays
    // zero and fills the last word.
    for (int k = 0; k < 15; k++) order[4 + k] = uint8_t(14 - k);
    deliver({message(ping, 20), message(order, 20)});
    QList<uint8_t> types = queuedTypes();
    QCOMPARE(types.count(QUAVEL_TYPE_PING_REPLY), 1);
    QCOMPARE(types.count(QUAVEL_TYPE_PORT_ORDER_REPLY), 1);
    QCOMPARE(peer->output_pkt.queue.find_type(QUAVEL_TYPE_PING_REPLY)->data[16], uint8_t(2));
    // The new order is stored at once, but it chooses the port only after multi-port has been
    // granted below.
    QCOMPARE(peer->output_pkt.port_order[0], uint8_t(14));
    deliver({message(ping, 20)});  // a reply is still waiting: no second one
    QCOMPARE(queuedTypes().count(QUAVEL_TYPE_PING_REPLY), 1);

    // The server grants multi-port: datagrams follow the port order.
    uint8_t reply[QUAVEL_MSG_AREA];
    quavel_make_ping_reply(reply, ping, 2);
    deliver({message(reply, 20)});
    QVERIFY(peer->multi_port);
    peer->tick();
    QCOMPARE(uint8_t(receive(14)[0]), uint8_t(0));  // packet 0 through port_order[0] = 14
    peer->tick();
    // Packet 1 goes to port_order[1], which is 13. Had the order been ignored, it would have
    // arrived at socket 1.
    QCOMPARE(uint8_t(receive(13)[0]), uint8_t(1));
  }

  void badPortOrderRefused() {
    connectPeer();
    uint8_t order[5 * 4] = {5, 88, 0, 0};  // fifteen zeros: not a permutation
    deliver({message(order, 20)});
    QCOMPARE(queuedTypes().count(QUAVEL_TYPE_PORT_ORDER_REPLY), 0);
    // Entry 1 is checked because entry 0 would be 0 in either case; a 1 here shows that the
    // original order is still in place.
    QCOMPARE(peer->output_pkt.port_order[1], uint8_t(1));
  }

  void unsequencedAudioAndMidi() {
    connectPeer();
    // Two words, the second holding three MIDI bytes and one byte of padding that must not reach
    // the ring.
    const uint8_t midi[] = {2, 61, 1, 0, 0x90, 0x3c, 0x40, 0};
    const uint8_t silence[] = {1, 62, 72, 0};
    uint8_t audio[QUAVEL_MSG_AREA] = {};
    // One word of header and 72 words of audio make 73.
    audio[0] = 73;  // 16-bit stereo, 72 frames of 4 bytes
    audio[1] = QUAVEL_TYPE_AUDIO_16_BIT_2CH;
    deliver({message(midi, 8), message(silence, 4), message(audio, 4 + 72 * 4)});
    QCOMPARE(peer->midi_ring.count, uint64_t(3));
    // Silence has to fill the buffer just as real audio does: 72 frames from the silence message
    // and 72 from the audio give 144.
    QCOMPARE(peer->in_audio[0].total, uint64_t(144));
    QCOMPARE(peer->in_audio[1].total, uint64_t(144));
    QCOMPARE(peer->output_pkt.seq_rx, uint8_t(0));  // nothing reliable arrived
  }

  void queueKeepsNewestOfAType() {
    connectPeer();
    const float v = 0.7f;
    auto request = [&](uint8_t type, uint8_t index) {
      auto *node = new quavel_message_node;
      setFaderValue(node->data, type, 0, index, &v, 1);
      // queue_message takes over the node, so it is not deleted here.
      peer->queue_message(node);
    };
    request(QUAVEL_TYPE_FADER_GAIN_REQUEST, 3);
    request(QUAVEL_TYPE_FADER_PAN_REQUEST, 3);
    request(QUAVEL_TYPE_FADER_GAIN_REQUEST, 5);
    QList<uint8_t> types = queuedTypes();
    // A newer request replaces a waiting one by type alone: the gain for slot 5 pushes out the
    // gain for slot 3, though the slots differ. The pan request is of another type and stays.
    QCOMPARE(types.count(QUAVEL_TYPE_FADER_GAIN_REQUEST), 1);
    QCOMPARE(types.count(QUAVEL_TYPE_FADER_PAN_REQUEST), 1);
    QCOMPARE(peer->output_pkt.queue.find_type(QUAVEL_TYPE_FADER_GAIN_REQUEST)->data[5], uint8_t(5));
    QCOMPARE(types.size(), 6);  // behind the four opening messages
  }

  void nothingWhileDisconnected() {
    auto *node = new quavel_message_node;
    node->data[0] = 1;
    node->data[1] = QUAVEL_TYPE_FADER_GAIN_REQUEST;
    peer->queue_message(node);  // freed, not queued
    // A blank node is enough, because without a link it must be dropped before its content
    // matters.
    peer->append_message(new quavel_message_node);
    peer->handle_pending_watchdog();
    QVERIFY(peer->output_pkt.queue.empty());
    peer->tick();
    // The packet number has not moved, so the tick sent no datagram.
    QCOMPARE(peer->output_pkt.pkt_seq, uint8_t(0));

    // A late datagram from the old server is dropped by the dispatcher.
    quavel_client = peer.get();
    quavel_socket_address from = serverAddress();
    uint8_t dgram[2048] = {0, 1, 63, 0, 0};
    quavel_client_dispatch(from, dgram);
    // Nothing was stored for later either; otherwise the stale datagram could be handled as part
    // of the next connection.
    QVERIFY(peer->input_pkt.get(false) == nullptr);
    // The dispatcher finds the peer through this global, which must not point to it after the next
    // init replaces it.
    quavel_client = nullptr;
  }

  void watchdogQueuesPing() {
    connectPeer();
    QMutexLocker l(&peer->lock);
    // Stands for a server that has acknowledged everything. With the opening messages still queued
    // the watchdog would have no reason to add a ping.
    peer->output_pkt.queue.clear();
    l.unlock();
    peer->handle_pending_watchdog();
    QCOMPARE(queuedTypes(), QList<uint8_t>{QUAVEL_TYPE_PING_REQUEST});
    peer->handle_pending_watchdog();  // queue not empty: nothing more
    QCOMPARE(queuedTypes().size(), 1);
  }

  // What the sound card delivers per tick, against the 48 the tick takes.
  void tickFollowsTheSoundCard_data() {
    QTest::addColumn<int>("perTick");
    QTest::addColumn<int>("drift");
    // One frame more per tick than the tick uses makes the buffer grow by one frame a tick. The
    // correction is to tick slightly sooner, expressed as a drift of -1.
    QTest::newRow("card slightly fast: shorter ticks") << 49 << -1;
    QTest::newRow("card slightly slow: longer ticks") << 47 << 1;
  }
  void tickFollowsTheSoundCard() {
    QFETCH(int, perTick);
    QFETCH(int, drift);
    connectPeer();
    std::vector<float> block(size_t(perTick), 0.1f);
    bool seen = false;
    // The buffer starts empty: the fast card fills it past the high mark in
    // about 1500 ticks, the slow one shows as low at once.
    for (int i = 0; i < 3000 && !seen; i++) {
      {
        // The lock is held for the two additions, so both channels grow together, and is released
        // before tick is called.
        QMutexLocker l(&peer->lock);
        peer->local_audio[0].addSamples(block.data(), block.size());
        peer->local_audio[1].addSamples(block.data(), block.size());
      }
      peer->tick();
      // The drift is looked at after each tick, because it may change again once the level
      // recovers.
      seen = quavel_tick_drift == drift;
    }
    QVERIFY(seen);
    // A process-wide value, put back so that later cases start without a correction.
    quavel_tick_drift = 0;
  }

  void maintenanceEvery16384Ticks() {
    connectPeer();
    // Nothing advances the counter here, so both ticks below see the same maintenance slot, and
    // the second one tests that the request is not queued again.
    quavel_ticks = 16384;
    peer->tick();
    peer->tick();  // still the same slot: the waiting request is not doubled
    QCOMPARE(queuedTypes().count(QUAVEL_TYPE_PORT_ORDER_REQUEST), 1);
    // Maintenance asks the buffers of both directions to adjust; one channel of each is looked at.
    QVERIFY(peer->local_audio[0].adjust_request);
    QVERIFY(peer->in_audio[1].adjust_request);
    quavel_ticks = 1;
  }

  void uplinkIsDownmixedForMono() {
    connectPeer();
    peer->send_format = QUAVEL_TYPE_AUDIO_32_BIT_1CH;
    const std::vector<float> left(48, 0.4f), right(48, 0.2f);
    QByteArray last;
    // Each tick supplies 48 frames. Three ticks give 144, which the two data datagrams among three
    // packets use up as 2 * 72, so the uplink does not run dry.
    for (int i = 0; i < 12; i++) {
      {
        QMutexLocker l(&peer->lock);
        peer->local_audio[0].addSamples(left.data(), 48);
        peer->local_audio[1].addSamples(right.data(), 48);
      }
      peer->tick();
      const QByteArray d = receive();
      // Of packets 0 to 11, the last that is not parity is number 10. A late one is used because
      // the first blocks still carry the buffer's start-up fade-in.
      if (uint8_t(d[0]) % 3 != 2) last = d;  // a data datagram
    }
    QCOMPARE(uint8_t(last[2]), uint8_t(QUAVEL_TYPE_AUDIO_32_BIT_1CH));
    uint8_t msg[2048] = {};
    // Drops the packet number, so that the message starts at the beginning of the buffer, as
    // quavel_get_audio expects.
    std::memcpy(msg, last.constData() + 1, size_t(last.size() - 1));
    float l[QUAVEL_MAX_PKT], r[QUAVEL_MAX_PKT];
    QCOMPARE(quavel_get_audio(msg, l, r), size_t(72));
    // Mono is the mean of both channels, (0.4 + 0.2) / 2 = 0.3. The tolerance allows for rounding
    // on the way.
    for (int i = 0; i < 72; i++) QVERIFY2(std::fabs(l[i] - 0.3f) < 1e-4f, qPrintable(QString::number(l[i])));
  }

  void disconnectClearsTheLink() {
    connectPeer();
    const uint8_t bytes[3] = {0x90, 1, 2};
    QMutexLocker l(&peer->lock);
    // Unsent notes and a changed gain are set up first, to show that neither is carried into the
    // next connection.
    quavel_midi_rings[0].put(bytes, 3);
    peer->master_gain = 0.3f;
    peer->disconnect_locked();
    QVERIFY(!peer->connected());
    QCOMPARE(quavel_midi_rings[0].count, uint64_t(0));
    QCOMPARE(peer->master_gain, 1.0f);
    // The uplink format 6 chosen at connecting is dropped too; until a new connection sets one,
    // the format is silence.
    QCOMPARE(peer->send_format, uint8_t(QUAVEL_TYPE_AUDIO_SILENCE));
    QVERIFY(peer->output_pkt.queue.empty());
  }
};

QTEST_GUILESS_MAIN(tst_client_peer)
#include "tst_client_peer.moc"
