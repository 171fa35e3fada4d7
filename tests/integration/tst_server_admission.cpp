// Admission, slot hand-out and time-out, and the mixer right, against a real
// server process on loopback.

#include <QElapsedTimer>
#include <QtTest>

#include "protocol/protocol.h"
#include "server_process.h"
#include "test_client.h"

namespace {

// This file's UDP ports: 31000..31199, 16 per server.
uint16_t next_port = 31000;
// The counter only moves forward, so each server in a run gets a base port of its own: the first
// call returns 31000 and the next 31016. A server from the previous row that has not quite let go
// of its socket therefore cannot disturb the next one.
uint16_t take_ports() {
  const uint16_t p = next_port;
  next_port = uint16_t(next_port + 16);
  return p;
}

// Sent without its terminating zero and compared byte for byte in mixer_rights, so the line breaks
// have to survive the relay too.
const char *EQ_TEXT = "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n";

// Needs both signs of admission: an answered ping and a known slot. self_index() is negative until
// the slot is known, and the tests use it as an index right afterwards.
bool connected(quavel_test_client &c) { return c.count(QUAVEL_TYPE_PING_REPLY) > 0 && c.self_index() >= 0; }

// A one-value fader request (gain or pan) or an equalizer text for slot.
QByteArray fader_request(uint8_t type, uint8_t slot, float value) {
  // A stack buffer is enough because the returned QByteArray copies the n bytes that were written.
  uint8_t msg[QUAVEL_MSG_AREA];
  size_t n;
  // The equalizer carries text instead of a number, so value is ignored for this type.
  if (type == QUAVEL_TYPE_FADER_EQ_REQUEST)
    n = setFaderData(msg, type, 0, slot, reinterpret_cast<const uint8_t *>(EQ_TEXT), strlen(EQ_TEXT));
  else
    n = setFaderValue(msg, type, 0, slot, &value, 1);
  return QByteArray(reinterpret_cast<const char *>(msg), qsizetype(n));
}

}  // namespace

// Keeps no state between rows: each row starts its own server and clients, so passwords, slots and
// mixer settings cannot leak from one row into another.
class tst_server_admission : public QObject {
  Q_OBJECT
 private slots:
  void passwords_data();
  void passwords();
  void slots_and_timeout_data();
  void slots_and_timeout();
  void mixer_rights_data();
  void mixer_rights();
};

// The server takes passwords as hexadecimal text while the client offers a number, so "abc1" on
// the command line matches 0xabc1 here.
void tst_server_admission::passwords_data() {
  QTest::addColumn<int>("family");
  QTest::addColumn<QString>("join");   // --password, empty = none
  QTest::addColumn<QString>("mixer");  // --mixer-password, empty = none
  QTest::addColumn<quint64>("offered");
  QTest::addColumn<bool>("admitted");
  QTest::addColumn<bool>("mixer_access");

  // With no mixer password set, everyone who is admitted also holds the mixer right.
  QTest::newRow("no password, any ping") << AF_INET << ""
                                         << "" << quint64(0x1234) << true << true;
  QTest::newRow("join password") << AF_INET << "abc1"
                                 << "def2" << quint64(0xabc1) << true << false;
  QTest::newRow("mixer password") << AF_INET << "abc1"
                                  << "def2" << quint64(0xdef2) << true << true;
  QTest::newRow("wrong password") << AF_INET << "abc1"
                                  << "def2" << quint64(0x777) << false << false;
  QTest::newRow("no password offered") << AF_INET << "abc1"
                                       << "def2" << quint64(0) << false << false;
  // A mixer password does not close the door: the client gets in with nothing offered, but without
  // the mixer right.
  QTest::newRow("mixer password alone admits") << AF_INET << ""
                                               << "def2" << quint64(0) << true << false;
  QTest::newRow("ipv6 join password") << AF_INET6 << "abc1"
                                      << "def2" << quint64(0xabc1) << true << false;
  QTest::newRow("ipv6 mixer password") << AF_INET6 << "abc1"
                                       << "def2" << quint64(0xdef2) << true << true;
  QTest::newRow("ipv6 wrong password") << AF_INET6 << "abc1"
                                       << "def2" << quint64(0x777) << false << false;
}

void tst_server_admission::passwords() {
  QFETCH(int, family);
  QFETCH(QString, join);
  QFETCH(QString, mixer);
  QFETCH(quint64, offered);
  QFETCH(bool, admitted);
  QFETCH(bool, mixer_access);

  QStringList extra = {"--no-multi-port"};
  // An unset password leaves the option out altogether instead of passing an empty argument.
  if (!join.isEmpty()) extra << "--password" << join;
  if (!mixer.isEmpty()) extra << "--mixer-password" << mixer;
  const uint16_t port = take_ports();
  quavel_server_process server;
  QVERIFY(server.start(port, 2, extra));

  quavel_test_client c;
  QVERIFY(c.open(family, port));
  c.connect_to_server("eve", offered);
  // For a refused client the condition never comes true, so the run lasts its full time, which
  // gives an unwanted answer the chance to show up.
  const bool in = quavel_test_client::run({&c}, 1500, [&] { return connected(c); });
  QCOMPARE(in, admitted);
  if (!admitted) {
    QCOMPARE(c.datagrams, uint64_t(0));  // dropped without any answer
    return;
  }
  // Slots are handed out from the top: a server for 2 peers has slots 0 and 1, so the only client
  // gets 1.
  QCOMPARE(c.self_index(), 1);

  // A gain request for one's own slot is answered with a local gain reply
  // only with the mixer right.
  const QByteArray req = fader_request(QUAVEL_TYPE_FADER_GAIN_REQUEST, uint8_t(c.self_index()), 0.5f);
  c.queue(reinterpret_cast<const uint8_t *>(req.constData()));
  // The chat line is queued behind the gain request and serves as a marker: once its reply is
  // back, the request has been dealt with, and a missing gain reply means a refusal, not a delay.
  c.queue_chat("done");
  QVERIFY(quavel_test_client::run({&c}, 1500, [&] { return c.count(QUAVEL_TYPE_CHAT_REPLY) > 0; }));
  QCOMPARE(c.count(QUAVEL_TYPE_LOCAL_GAIN_REPLY), mixer_access ? 1 : 0);
}

void tst_server_admission::slots_and_timeout_data() {
  QTest::addColumn<int>("family");
  QTest::newRow("ipv4") << AF_INET;
  QTest::newRow("ipv6") << AF_INET6;
}

void tst_server_admission::slots_and_timeout() {
  QFETCH(int, family);
  const uint16_t port = take_ports();
  quavel_server_process server;
  QVERIFY(server.start(port, 4, {"--no-multi-port"}));

  quavel_test_client first, second;
  QVERIFY(first.open(family, port));
  QVERIFY(second.open(family, port));
  first.connect_to_server("first");
  // Waiting here before the second client connects fixes the order of admission, and with it the
  // slot numbers checked below: 3 for the first of 4 peers, then 2.
  QVERIFY(quavel_test_client::run({&first, &second}, 1500, [&] { return connected(first); }));
  second.connect_to_server("second");
  QVERIFY(quavel_test_client::run({&first, &second}, 1500, [&] { return connected(second); }));
  QCOMPARE(first.self_index(), 3);
  QCOMPARE(second.self_index(), 2);

  // The first client goes silent: after about 3 s its slot is freed and the
  // other one is told.
  first.sending = false;
  QElapsedTimer quiet;
  quiet.start();
  QVERIFY(quavel_test_client::run({&first, &second}, 6000,
                                  [&] { return second.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY) > 0; }));
  // The run above sets the upper limit; this lower one catches a server that drops a client after
  // too short a silence.
  QVERIFY2(quiet.elapsed() > 2000, qPrintable(QString::number(quiet.elapsed())));
  const QByteArray gone = second.find(QUAVEL_TYPE_FADER_DISCONNECT_REPLY).first();
  // Byte 5 of the message names the slot that was freed.
  QCOMPARE(uint8_t(gone[5]), uint8_t(3));
  QCOMPARE(second.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY), 1);

  // The freed slot is the highest free one again.
  quavel_test_client third;
  QVERIFY(third.open(family, port));
  third.connect_to_server("third");
  // The silent client is left out of the run. Slots 3, 1 and 0 are free now, so getting 3 shows
  // that the freed slot is reused ahead of the lower ones.
  QVERIFY(quavel_test_client::run({&second, &third}, 1500, [&] { return connected(third); }));
  QCOMPARE(third.self_index(), 3);
}

void tst_server_admission::mixer_rights_data() {
  QTest::addColumn<int>("request");
  QTest::addColumn<int>("reply");
  QTest::addColumn<int>("local");
  QTest::newRow("gain") << int(QUAVEL_TYPE_FADER_GAIN_REQUEST) << int(QUAVEL_TYPE_FADER_GAIN_REPLY)
                        << int(QUAVEL_TYPE_LOCAL_GAIN_REPLY);
  QTest::newRow("pan") << int(QUAVEL_TYPE_FADER_PAN_REQUEST) << int(QUAVEL_TYPE_FADER_PAN_REPLY)
                       << int(QUAVEL_TYPE_LOCAL_PAN_REPLY);
  QTest::newRow("equalizer") << int(QUAVEL_TYPE_FADER_EQ_REQUEST) << int(QUAVEL_TYPE_FADER_EQ_REPLY)
                             << int(QUAVEL_TYPE_LOCAL_EQ_REPLY);
}

// Sends the same request bytes first from a client without the mixer right and then from one with
// it, so the sender's right is the only difference between the two outcomes.
void tst_server_admission::mixer_rights() {
  QFETCH(int, request);
  QFETCH(int, reply);
  QFETCH(int, local);
  const uint16_t port = take_ports();
  quavel_server_process server;
  QVERIFY(server.start(port, 3, {"--no-multi-port", "--password", "a1", "--mixer-password", "b2"}));

  quavel_test_client plain, mixer, target;
  QVERIFY(plain.open(AF_INET, port));
  QVERIFY(mixer.open(AF_INET, port));
  QVERIFY(target.open(AF_INET, port));
  plain.connect_to_server("plain", 0xa1);
  mixer.connect_to_server("mixer", 0xb2);
  target.connect_to_server("target", 0xa1);
  QVERIFY(quavel_test_client::run({&plain, &mixer, &target}, 2000,
                                  [&] { return connected(plain) && connected(mixer) && connected(target); }));
  // The three clients connect at the same time, so their slots depend on arrival order and must be
  // read, not assumed.
  const uint8_t t = uint8_t(target.self_index());
  for (quavel_test_client *c : {&plain, &mixer, &target})
    c->clear_received();  // forget the mixer state sent on admission
  const QByteArray req = fader_request(uint8_t(request), t, -0.5f);

  // Without the right: nothing changes, but the request is acknowledged (the
  // chat line behind it gets through).
  plain.queue(reinterpret_cast<const uint8_t *>(req.constData()));
  plain.queue_chat("after");
  auto relayed = [](quavel_test_client &c, const QString &text) {
    for (const QByteArray &m : c.find(QUAVEL_TYPE_CHAT_REPLY)) {
      if (quavel_test_client::text_of(m) == text) return true;
    }
    return false;
  };
  // Both receivers must have the chat line before the counts are checked, since its arrival at one
  // says nothing about what is still on the way to the other.
  QVERIFY(quavel_test_client::run({&plain, &mixer, &target}, 2000, [&] {
    return relayed(target, "[plain]: after") && relayed(mixer, "[plain]: after");
  }));
  QCOMPARE(target.count(uint8_t(local)), 0);
  QCOMPARE(mixer.count(uint8_t(reply)), 0);
  QCOMPARE(target.count(uint8_t(reply)), 0);

  // With it: every other client gets the fader reply, the target its local one.
  mixer.queue(reinterpret_cast<const uint8_t *>(req.constData()));
  QVERIFY(quavel_test_client::run({&plain, &mixer, &target}, 2000, [&] {
    return target.count(uint8_t(local)) > 0 && target.count(uint8_t(reply)) > 0 &&
           plain.count(uint8_t(reply)) > 0;
  }));
  // No condition to wait for: this extra time lets a stray or duplicate reply arrive before the
  // counts below rule it out.
  quavel_test_client::run({&plain, &mixer, &target}, 100);
  // The sender gets no echo of its own change.
  QCOMPARE(mixer.count(uint8_t(reply)), 0);
  QCOMPARE(plain.count(uint8_t(local)), 0);
  QCOMPARE(target.count(uint8_t(local)), 1);

  const QByteArray fader = plain.find(uint8_t(reply)).first();
  const QByteArray own = target.find(uint8_t(local)).first();
  QCOMPARE(uint8_t(fader[5]), t);
  // The local reply carries 0 here instead of the target's slot, unlike the fader reply.
  QCOMPARE(uint8_t(own[5]), uint8_t(0));
  if (request == QUAVEL_TYPE_FADER_EQ_REQUEST) {
    // The text starts at byte 8; taking just its length leaves out whatever follows it in the
    // message.
    QCOMPARE(fader.mid(8, int(strlen(EQ_TEXT))), QByteArray(EQ_TEXT));
    QCOMPARE(own.mid(8, int(strlen(EQ_TEXT))), QByteArray(EQ_TEXT));
  } else {
    float values[QUAVEL_MAX_PKT];
    uint8_t mix, index;
    size_t n;
    QVERIFY(getFaderValue(reinterpret_cast<const uint8_t *>(fader.constData()), mix, index, values, n));
    QCOMPARE(n, size_t(1));
    // The sum is near 0 only for -0.5; a lost sign would give 1.0 and fail. The tolerance allows
    // for rounding in the value's encoding.
    QVERIFY(std::fabs(values[0] + 0.5f) < 1e-3f);
    QVERIFY(getFaderValue(reinterpret_cast<const uint8_t *>(own.constData()), mix, index, values, n));
    QVERIFY(std::fabs(values[0] + 0.5f) < 1e-3f);
  }
}

QTEST_GUILESS_MAIN(tst_server_admission)
#include "tst_server_admission.moc"
