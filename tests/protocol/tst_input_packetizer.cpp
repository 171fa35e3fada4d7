#include <QtTest>
#include <cstring>
#include <memory>

#include "core/quavel.h"
#include "protocol/input_packetizer.h"
#include "protocol/protocol.h"

namespace {

QByteArray datagram(int s);

// Parity number s: the XOR of the two data datagrams before it.
QByteArray parity(int s) {
  const QByteArray a = datagram(s - 2), b = datagram(s - 1);
  QByteArray p(2048, '\0');
  for (int i = 0; i < 2048; i++) p[i] = char(a[i] ^ b[i]);
  p[0] = char(s);
  return p;
}

// Datagram number s as a sender builds it: a message whose length and bytes
// depend on s, zero beyond, so a rebuilt one can be compared exactly.
QByteArray datagram(int s) {
  if (s % 3 == 2) return parity(s);
  QByteArray d(2048, '\0');
  d[0] = char(s);
  const int words = 1 + (s * 7) % 40;
  d[1] = char(words);
  d[2] = char(QUAVEL_TYPE_AUDIO_16_BIT_2CH);
  for (int i = 4; i < words * 4; i++) d[1 + i] = char(s * 13 + i);
  return d;
}

const uint8_t *u8(const QByteArray &a) { return reinterpret_cast<const uint8_t *>(a.constData()); }

// What a returned slot holds, for comparing: datagram s by body, "silence",
// or "none".
QString what(const uint8_t *slot, int hint) {
  if (!slot) return "none";
  const QByteArray body(reinterpret_cast<const char *>(slot) + 1, 2047);
  if (body == datagram(hint).mid(1)) return QString::number(hint);
  const uint8_t silence[4] = {1, QUAVEL_TYPE_AUDIO_SILENCE, 72, 0};
  if (memcmp(slot + 1, silence, 4) == 0 && body.mid(4) == QByteArray(2043, '\0')) return "silence";
  return "other";
}

struct packetizer {
  std::unique_ptr<quavel_input_packetizer> in{new quavel_input_packetizer};
  packetizer() { in->reset(); }
  quavel_input_packetizer *operator->() { return in.get(); }
};

}  // namespace

class tst_input_packetizer : public QObject {
  Q_OBJECT
 private slots:
  void init() { quavel_ticks = 0; }
  void recovery_data();
  void recovery();
  void wrapAndStart();
  void lateDatagram();
  void number255();
  void jitter_data();
  void jitter();
  void forcedDrainEnds();
};

void tst_input_packetizer::recovery_data() {
  QTest::addColumn<QList<int>>("arrive");  // datagram numbers stored
  QTest::addColumn<QString>("force");      // per get call: F = the owner's buffer is empty
  QTest::addColumn<QStringList>("out");    // successive get results
  QTest::addColumn<int>("recovered");
  QTest::addColumn<int>("damaged");
  QTest::newRow("all") << QList<int>{0, 1, 2} << "..." << QStringList{"0", "1", "none"} << 0 << 0;
  QTest::newRow("out of order") << QList<int>{2, 1, 0} << "..." << QStringList{"0", "1", "none"} << 0 << 0;
  QTest::newRow("lost 0") << QList<int>{1, 2} << "..." << QStringList{"0", "1", "none"} << 1 << 0;
  QTest::newRow("lost 1") << QList<int>{0, 2} << "..." << QStringList{"0", "1", "none"} << 1 << 0;
  QTest::newRow("lost parity") << QList<int>{0, 1, 3, 4, 5} << "....."
                               << QStringList{"0", "1", "3", "4", "none"} << 0 << 0;
  QTest::newRow("lost 0 and 1") << QList<int>{2} << ".." << QStringList{"none", "none"} << 0 << 0;
  QTest::newRow("lost 0 and 1 forced")
      << QList<int>{2} << "FF." << QStringList{"silence", "silence", "none"} << 0 << 2;
  // A dry buffer conceals whatever number is missing next, arrived or not.
  QTest::newRow("forced past the end")
      << QList<int>{2} << "FFF." << QStringList{"silence", "silence", "silence", "none"} << 0 << 3;
  QTest::newRow("lost 0 and 1, next group") << QList<int>{2, 3, 4, 5} << "." << QStringList{"none"} << 0 << 0;
  QTest::newRow("lost 0 and 1 forced, next group")
      << QList<int>{2, 3, 4, 5} << "F.F..." << QStringList{"silence", "none", "silence", "3", "4", "none"}
      << 0 << 2;
  QTest::newRow("lost 0 and parity") << QList<int>{1, 3, 4} << "F..." << QStringList{"silence", "1", "3", "4"}
                                     << 0 << 1;
  // Without force a missing datagram holds everything behind it back.
  QTest::newRow("lost 0 and parity, not forced")
      << QList<int>{1, 3, 4} << ".." << QStringList{"none", "none"} << 0 << 0;
}

void tst_input_packetizer::recovery() {
  QFETCH(QList<int>, arrive);
  QFETCH(QString, force);
  QFETCH(QStringList, out);
  QFETCH(int, recovered);
  QFETCH(int, damaged);
  QCOMPARE(force.size(), out.size());
  packetizer in;
  for (int s : arrive) in->store(u8(datagram(s)));
  for (int i = 0; i < out.size(); i++) {
    const QString &want = out[i];
    const int hint = want == "silence" || want == "none" ? -1 : want.toInt();
    QCOMPARE(what(in->get(force[i] == 'F'), hint), want);
  }
  QCOMPARE(int(in->recovered), recovered);
  QCOMPARE(int(in->damaged), damaged);
}

void tst_input_packetizer::wrapAndStart() {
  // Reading across the wrap 254 -> 0, with the walk starting at the oldest group.
  packetizer in;
  in->read_pos = 249;
  for (int s : {251, 249, 250, 252, 253, 254, 0, 2, 3, 4, 5}) in->store(u8(datagram(s)));
  QStringList got;
  const int order[] = {249, 250, 252, 253, 0, 1, 3, 4};
  for (int s : order) got.append(what(in->get(false), s));
  got.append(what(in->get(false), -1));
  QCOMPARE(got, (QStringList{"249", "250", "252", "253", "0", "1", "3", "4", "none"}));
  QCOMPARE(int(in->recovered), 1);
  QCOMPARE(int(in->read_pos), 6);
  for (int s = 0; s < 255; s++) QCOMPARE(int(in->received[s]), 0);
}

void tst_input_packetizer::lateDatagram() {
  packetizer in;
  in->read_pos = 10;
  in->store(u8(datagram(200)));  // (200 - 10) mod 255 = 190: behind the reader
  QCOMPARE(int(in->received[200]), 0);
  QCOMPARE(in->scores[200 % 15], -65);
  QVERIFY(!in->get(true));
  in->store(u8(datagram(30)));  // 20 ahead
  QCOMPARE(int(in->received[30]), 1);
  QCOMPARE(in->scores[30 % 15], 20);
  // A position that keeps gaining stops at the int32 limit instead of wrapping.
  in->scores[5] = INT32_MAX - 3;
  in->store(u8(datagram(110)));  // 100 ahead, position 5
  QCOMPARE(in->scores[5], INT32_MAX);
}

void tst_input_packetizer::number255() {
  packetizer in;
  QByteArray d = datagram(0);
  d[0] = char(255);
  in->store(u8(d));
  QCOMPARE(int(in->received[0]), 1);
  QCOMPARE(what(in->get(false), 0), QString("0"));
}

void tst_input_packetizer::jitter_data() {
  QTest::addColumn<QList<int>>("offsets");  // arrival offsets (ms) cycled through
  QTest::addColumn<int>("jitter");
  QTest::newRow("steady") << QList<int>{0} << 0;
  QTest::newRow("two neighbours") << QList<int>{5, 6} << 1;
  QTest::newRow("across the wrap") << QList<int>{31, 0} << 1;
  QTest::newRow("three wide") << QList<int>{0, 2} << 2;
  QTest::newRow("half apart") << QList<int>{0, 16} << 16;
  QList<int> all;
  for (int i = 0; i < 32; i++) all.append(i);
  QTest::newRow("every bin") << all << 31;
}

void tst_input_packetizer::jitter() {
  QFETCH(QList<int>, offsets);
  QFETCH(int, jitter);
  packetizer in;
  in->jitter = 999;
  const QByteArray d = datagram(0);
  // Enough arrivals for one bin to fill up and the estimate to be formed.
  for (int i = 0; i < 32 * offsets.size(); i++) {
    quavel_ticks = uint16_t(in->arrival_count + offsets[i % offsets.size()]);
    in->store(u8(d));
  }
  QCOMPARE(int(in->jitter), jitter);
}

void tst_input_packetizer::forcedDrainEnds() {
  // An owner whose buffer stays empty calls get(true) until none: scattered
  // arrivals must still end in a bounded number of calls.
  packetizer in;
  for (int s : {0, 7, 20, 21, 60, 100, 126}) in->store(u8(datagram(s)));
  int calls = 0, real = 0;
  while (const uint8_t *slot = in->get(true)) {
    if (++calls == 1000) QFAIL("drain does not end");
    real += slot[2] != QUAVEL_TYPE_AUDIO_SILENCE;
  }
  // The 85 data numbers up to 126 once each (six of them real), then 127 and
  // 129: concealing goes on until the last stored group is retired.
  QCOMPARE(calls, 87);
  QCOMPARE(real, 6);
  QCOMPARE(int(in->damaged), 81);
  for (int s = 0; s < 255; s++) QCOMPARE(int(in->received[s]), 0);
}

QTEST_APPLESS_MAIN(tst_input_packetizer)
#include "tst_input_packetizer.moc"
