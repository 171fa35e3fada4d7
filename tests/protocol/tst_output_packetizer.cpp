/*
 * Checks what the sending half puts on the wire and how its control channel keeps time. Tests
 * append messages or queue nodes on a fresh packetizer, call send() once per tick and read the
 * datagram back through a loopback socket pair shared by the whole class; where just state or
 * signals matter, they send to a port 0 address instead. Datagrams go in groups of three, two with
 * data and then one with their XOR, so loops that count data datagrams test pkt_seq % 3 before
 * send() moves it on.
 */
#include <QSignalSpy>
#include <QtTest>
#include <cstring>

#include "core/quavel.h"
#include "loopback.h"
#include "protocol/codec.h"
#include "protocol/output_packetizer.h"

// UDP ports 30110..30111 on 127.0.0.1.
static constexpr uint16_t TX_PORT = 30110;
static constexpr uint16_t RX_PORT = 30111;

namespace {

// The | 1 keeps each byte non-zero, so payload cannot be mistaken for the zeros that pad a
// datagram to 2048 bytes. Different seeds give different payloads, as equal ones would cancel out
// in the parity.
QByteArray pattern(int n, int seed) {
  QByteArray m(n, '\0');
  for (int i = 0; i < n; i++) m[i] = char((i * 31 + seed * 7 + 1) | 1);
  return m;
}
const uint8_t *u8(const QByteArray &a) { return reinterpret_cast<const uint8_t *>(a.constData()); }

// The length in words includes the four header bytes, so it must be at least 1: with 0 the fill
// size would wrap around to a huge number. Bytes 2 and 3, the sequence and acknowledgement
// numbers, are not set here because send() writes them. The caller owns the node until a queue
// takes it.
quavel_message_node *node(uint8_t type, uint8_t words, uint8_t fill = 0x55) {
  auto *n = new quavel_message_node;
  n->data[0] = words;
  n->data[1] = type;
  memset(n->data + 4, fill, size_t(words) * 4 - 4);
  return n;
}

}  // namespace

// Qt Test runs initTestCase() once and init() before each test and each data row; a slot ending in
// _data supplies the rows for the test it is named after.
class tst_output_packetizer : public QObject {
  Q_OBJECT
  quavel_loopback link;
  // Port 0 has no receiver, so datagrams sent here need not be read back from the link.
  quavel_socket_address nowhere = quavel_socket_address::make(AF_INET, 0);

 private slots:
  void initTestCase();
  void init();
  void numbering();
  void parity_data();
  void parity();
  void typicalDatagram();
  void repetition();
  void channelSignals_data();
  void channelSignals();
  void ackCarriedLater_data();
  void ackCarriedLater();
  void messageThatDoesNotFit();
  void roundTrip();
  void queueVariants();
  void resetFreesEverything();
};

void tst_output_packetizer::initTestCase() { QVERIFY(link.open(TX_PORT, RX_PORT)); }

void tst_output_packetizer::init() {
  quavel_ticks = 0;
  // Datagrams that a failed test left unread would otherwise be taken for the next test's output.
  while (!link.idle()) {
  }
}

void tst_output_packetizer::numbering() {
  quavel_output_packetizer out;
  for (int i = 0; i < 10; i++) {
    const uint8_t m[4] = {1, QUAVEL_TYPE_AUDIO_SILENCE, 72, 0};
    out.append(m, sizeof(m));
    out.send(link.to);
    const QByteArray d = link.next();
    QCOMPARE(int(uint8_t(d[0])), i);
    // Parity datagrams carry nothing of their own: the silence appended in
    // their tick goes out with the next data datagram.
    const int sizes[10] = {5, 5, 5, 9, 5, 9, 9, 5, 9, 9};
    QCOMPARE(d.size(), sizes[i]);
  }
  out.reset();
  // The counter runs modulo 255, a multiple of three, so 254 is a parity datagram and the wrap to
  // 0 starts a new group without a break in the pattern.
  out.pkt_seq = 253;
  for (int want : {253, 254, 0, 1, 2, 3}) {
    out.send(link.to);
    QCOMPARE(int(uint8_t(link.next()[0])), want);
  }
}

void tst_output_packetizer::parity_data() {
  QTest::addColumn<int>("first");
  QTest::addColumn<int>("second");
  QTest::newRow("longer first") << 300 << 8;
  QTest::newRow("longer second") << 8 << 300;
  QTest::newRow("equal") << 20 << 20;
  QTest::newRow("both empty") << 0 << 0;
  // 2047 bytes plus the counter byte fill the 2048-byte datagram completely.
  QTest::newRow("one full") << 2047 << 4;
}

void tst_output_packetizer::parity() {
  QFETCH(int, first);
  QFETCH(int, second);
  quavel_output_packetizer out;
  out.pkt_seq = 99;  // any group start
  const QByteArray a = pattern(first, 1), b = pattern(second, 2);
  out.append(u8(a), size_t(a.size()));
  out.send(link.to);
  out.append(u8(b), size_t(b.size()));
  out.send(link.to);
  out.send(link.to);
  const QByteArray da = link.next(), db = link.next(), dp = link.next();
  QCOMPARE(da.size(), 1 + first);
  QCOMPARE(db.size(), 1 + second);
  QCOMPARE(dp.size(), 1 + qMax(first, second));
  QCOMPARE(int(uint8_t(dp[0])), 101);
  const QByteArray pa = quavel_padded(da), pb = quavel_padded(db), pp = quavel_padded(dp);
  // Byte 0 is left out because the parity datagram has its own counter there: 101, not 99 ^ 100 =
  // 7.
  for (int i = 1; i < 2048; i++) QCOMPARE(pp[i], char(pa[i] ^ pb[i]));
}

void tst_output_packetizer::typicalDatagram() {
  // A client's 16-bit stereo data datagram with an acknowledgement owed.
  quavel_output_packetizer out;
  float left[72], right[72];
  for (int i = 0; i < 72; i++) {
    left[i] = float(i) / 80.0f;
    right[i] = -float(i) / 90.0f;
  }
  uint8_t msg[QUAVEL_MSG_AREA];
  for (int k = 0; k < 2; k++) {
    out.seq_rx = uint8_t(17 + k);
    out.ack_needed = true;
    QVERIFY(out.append(msg, put16Bit2ChSample(msg, left, right, 72)));
    out.send(link.to);
    const QByteArray d = link.next();
    // 1 counter byte, 4 header bytes, 72 * 2 * 2 = 288 bytes of samples and a 4-byte
    // acknowledgement make 297. The header's 0x49 is 73 words, or 292 bytes.
    QCOMPARE(d.size(), 297);
    QCOMPARE(int(uint8_t(d[0])), k);
    QCOMPARE(d.mid(1, 4), QByteArray("\x49\x04\x00\x00", 4));
    QCOMPARE(d.mid(5, 288), QByteArray(reinterpret_cast<const char *>(msg) + 4, 288));
    QCOMPARE(d.right(4), QByteArray("\x01\x3f\x00", 3) + char(17 + k));
    QVERIFY(!out.ack_needed);
  }
  out.send(link.to);
  const QByteArray p = link.next();
  QCOMPARE(int(uint8_t(p[0])), 2);
  QVERIFY(p.size() <= 297);
}

void tst_output_packetizer::repetition() {
  // One message, never acknowledged: it rides in the data datagrams whose
  // counter value is 1, 64, 128, ...; each repetition carries the current
  // acknowledgement number.
  quavel_output_packetizer out;
  out.seq_tx = 200;
  out.queue.append(node(QUAVEL_TYPE_CHAT_REQUEST, 3));
  QList<int> counters;
  QList<int> acks;
  int data = 0;
  while (data < 2100) {
    const bool is_data = out.pkt_seq % 3 != 2;
    if (data == 100) out.seq_rx = 42;
    const uint16_t before = out.pending_count;
    out.send(link.to);
    const QByteArray d = link.next();
    QVERIFY(!d.isNull());
    if (!is_data) continue;
    data++;
    if (d.size() > 1) {
      QCOMPARE(d.size(), 13);
      QCOMPARE(int(uint8_t(d[1])), 3);
      QCOMPARE(int(uint8_t(d[3])), 200);  // the number it got when first sent
      // On the first send the count goes from the idle mark 0xFFFF to 1, so the value afterwards
      // is the one to record. Later sends decide on the value they find, which is why the one
      // before is taken: 64, 128 and so on.
      counters.append(before == 0xFFFF ? int(out.pending_count) : int(before));
      acks.append(uint8_t(d[4]));
    }
  }
  QList<int> want;
  for (int c = 0; c < 2100; c += 64) want.append(c ? c : 1);
  QCOMPARE(counters, want);
  QCOMPARE(acks.first(), 0);
  // The third copy goes out at count 128, after seq_rx changed at data datagram 100; the second,
  // at 64, still carried 0.
  QCOMPARE(acks.at(2), 42);
  QCOMPARE(int(out.seq_tx), 201);
}

void tst_output_packetizer::channelSignals_data() {
  QTest::addColumn<int>("queue_at");  // data datagram that a message is queued before; -1 = none
  QTest::addColumn<bool>("ack");      // acknowledged right after it is sent
  QTest::addColumn<int>("watchdog");  // data datagram (0-based) whose send emits it; -1 = never
  QTest::addColumn<int>("timeout");
  QTest::newRow("idle after reset") << -1 << false << -1 << -1;
  // The count is 1 after data datagram 0, so it reaches 1000 at datagram 999 and 2000 at datagram
  // 1999. A message queued before datagram 300 shifts both by 300.
  QTest::newRow("never acknowledged") << 0 << false << 999 << 1999;
  QTest::newRow("queued later") << 300 << false << 300 + 999 << 300 + 1999;
  // Acknowledgements do not restart the counter: the owner's watchdog handler
  // is what queues the next message.
  QTest::newRow("acknowledged") << 0 << true << 999 << 1999;
}

void tst_output_packetizer::channelSignals() {
  QFETCH(int, queue_at);
  QFETCH(bool, ack);
  QFETCH(int, watchdog);
  QFETCH(int, timeout);
  quavel_output_packetizer out;
  QSignalSpy dog(&out, SIGNAL(pendingWatchdog()));
  QSignalSpy late(&out, SIGNAL(pendingTimeout()));
  int dog_at = -1, late_at = -1;
  // Running to 2500 goes past the latest expected timeout, 2299, so a signal emitted a second time
  // would show in the final counts.
  for (int data = 0; data < 2500;) {
    const bool is_data = out.pkt_seq % 3 != 2;
    if (is_data && data == queue_at) out.queue.append(node(QUAVEL_TYPE_PING_REQUEST, 5));
    out.send(nowhere);
    if (!is_data) {
      // Signals come from data sends alone: after a parity send the total must still match what
      // earlier data sends recorded.
      QCOMPARE(dog.count() + late.count(), (dog_at >= 0) + (late_at >= 0));
      continue;
    }
    if (ack && data == queue_at) out.acknowledge();
    if (dog.count() && dog_at < 0) dog_at = data;
    if (late.count() && late_at < 0) late_at = data;
    data++;
  }
  QCOMPARE(dog_at, watchdog);
  QCOMPARE(late_at, timeout);
  QCOMPARE(dog.count(), watchdog >= 0 ? 1 : 0);
  QCOMPARE(late.count(), timeout >= 0 ? 1 : 0);
}

// The counter leaves 2047 bytes for messages. After 2043 the four bytes of an acknowledgement just
// fit; from 2044 on at most three are left and it has to wait.
void tst_output_packetizer::ackCarriedLater_data() {
  QTest::addColumn<int>("filled");
  QTest::addColumn<bool>("now");
  QTest::newRow("2043") << 2043 << true;
  QTest::newRow("2044") << 2044 << false;
  QTest::newRow("2045") << 2045 << false;
  QTest::newRow("2046") << 2046 << false;
  QTest::newRow("2047") << 2047 << false;
}

void tst_output_packetizer::ackCarriedLater() {
  QFETCH(int, filled);
  QFETCH(bool, now);
  quavel_output_packetizer out;
  out.seq_rx = 77;
  out.ack_needed = true;
  const QByteArray fill = pattern(filled, 3);
  QVERIFY(out.append(u8(fill), size_t(filled)));
  out.send(link.to);
  const QByteArray first = link.next();
  const QByteArray ack("\x01\x3f\x00\x4d", 4);
  QCOMPARE(first.size(), 1 + filled + (now ? 4 : 0));
  QCOMPARE(first.endsWith(ack), now);
  QCOMPARE(out.ack_needed, !now);
  out.send(link.to);
  // The second datagram has room, so it carries the acknowledgement exactly when the first could
  // not; 0x4d is the 77 in seq_rx.
  QCOMPARE(link.next(), QByteArray(1, '\x01') + (now ? QByteArray() : ack));
  QVERIFY(!out.ack_needed);
}

void tst_output_packetizer::messageThatDoesNotFit() {
  // A message taken from the queue while the datagram is full still counts as
  // sent and first goes out at its first repetition; the owed acknowledgement
  // is not cleared by it.
  quavel_output_packetizer out;
  out.ack_needed = true;
  const QByteArray fill = pattern(2044, 4);
  out.append(u8(fill), size_t(fill.size()));
  out.queue.append(node(QUAVEL_TYPE_NAME_REQUEST, 4));
  out.send(nowhere);
  QVERIFY(out.pending);
  QCOMPARE(int(out.pending_count), 1);
  QCOMPARE(int(out.seq_tx), 1);
  QVERIFY(out.ack_needed);
  int first_seen = -1;
  // Counting starts at 1 because the full datagram, number 0, has already gone. The
  // acknowledgement leaves with number 1, so by number 64 the name request is the first message
  // and its type is at d[2].
  for (int data = 1; data < 70;) {
    const bool is_data = out.pkt_seq % 3 != 2;
    out.send(link.to);
    const QByteArray d = link.next();
    if (!is_data) continue;
    if (d.size() > 1 && uint8_t(d[2]) == QUAVEL_TYPE_NAME_REQUEST && first_seen < 0) first_seen = data;
    data++;
  }
  QCOMPARE(first_seen, 64);
}

void tst_output_packetizer::roundTrip() {
  quavel_output_packetizer out;
  out.queue.append(node(QUAVEL_TYPE_PING_REQUEST, 5));
  quavel_ticks = 65530;
  out.send(nowhere);
  quavel_ticks = 24;  // wrapped
  out.acknowledge();
  QVERIFY(!out.pending);
  // 6 ticks to the wrap at 65536 plus 24 after it make 30, as the difference is taken modulo
  // 65536. Measured again at tick 500 it would be 506.
  QCOMPARE(int(out.round_trip), 30);
  // A further acknowledgement of the same number measures nothing.
  quavel_ticks = 500;
  out.acknowledge();
  QCOMPARE(int(out.round_trip), 30);
}

// Both variants look for a queued message of the same type, and their result tells who owns the
// node: true means that the queue took it, false that the caller must still delete it.
void tst_output_packetizer::queueVariants() {
  quavel_message_queue q;
  quavel_message_node *a = node(QUAVEL_TYPE_FADER_GAIN_REQUEST, 3, 1);
  quavel_message_node *b = node(QUAVEL_TYPE_CHAT_REQUEST, 2, 2);
  q.append(a);
  q.append(b);
  quavel_message_node *dup = node(QUAVEL_TYPE_CHAT_REQUEST, 2, 3);
  QVERIFY(!q.append_unique(dup));
  QVERIFY(!q.replace_or_append(dup));  // copied over b; the caller still owns dup
  QCOMPARE(int(b->data[4]), 3);
  delete dup;
  quavel_message_node *c = node(QUAVEL_TYPE_NAME_REQUEST, 2);
  QVERIFY(q.replace_or_append(c));
  quavel_message_node *d = node(QUAVEL_TYPE_ICON_REQUEST, 2);
  QVERIFY(q.append_unique(d));
  QCOMPARE(q.take_first(), a);
  QCOMPARE(q.take_first(), b);
  QCOMPARE(q.first, c);
  QCOMPARE(c->prev, nullptr);
  QCOMPARE(q.last, d);
  QCOMPARE(d->prev, c);
  delete a;
  delete b;
  // Nodes from take_first() belong to the caller and are deleted above; c and d are still linked,
  // so clear() has to free them.
  q.clear();
  QVERIFY(q.empty());
  QCOMPARE(q.last, nullptr);
}

void tst_output_packetizer::resetFreesEverything() {
  quavel_output_packetizer out;
  out.queue.append(node(QUAVEL_TYPE_PING_REQUEST, 5));
  out.queue.append(node(QUAVEL_TYPE_CHAT_REQUEST, 2));
  // This send moves the ping from the queue to pending and leaves the chat message queued, so
  // reset() has to free nodes from both places.
  out.send(nowhere);
  out.seq_rx = 9;
  out.ack_needed = true;
  out.port_order[0] = 7;
  const uint8_t m[4] = {1, 62, 72, 0};
  // Appended after the send, so that current as well as parity holds data when reset() runs.
  out.append(m, 4);
  out.reset();  // leaks would show under the address sanitizer
  QVERIFY(!out.pending);
  QVERIFY(out.queue.empty());
  QCOMPARE(int(out.pending_count), 0xFFFF);
  QCOMPARE(int(out.seq_tx) + int(out.seq_rx) + int(out.pkt_seq), 0);
  QVERIFY(!out.ack_needed);
  QCOMPARE(int(out.current_len) + int(out.parity_len), 0);
  for (int i = 0; i < 15; i++) QCOMPARE(int(out.port_order[i]), i);
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.current), 2048), QByteArray(2048, '\0'));
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.parity), 2048), QByteArray(2048, '\0'));
}

// The guiless main needs no display. The .moc include has to follow because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_output_packetizer)
#include "tst_output_packetizer.moc"
