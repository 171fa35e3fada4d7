#include <QtTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "core/quavel.h"
#include "loopback.h"
#include "protocol/codec.h"
#include "protocol/input_packetizer.h"
#include "protocol/link.h"
#include "protocol/output_packetizer.h"
#include "protocol/protocol.h"

// Whole links: an output packetizer sends through real UDP sockets on
// 127.0.0.1 (ports 30120..30125), a loss model drops some of what arrives,
// and an input packetizer drained like an owner's tick puts it back together.

namespace {

// The owner's audio buffer, reduced to its fill level: 72 samples per datagram
// handed out, 48 taken per tick, and force when it has run dry. It starts with
// three datagrams' worth, as a jitter buffer that has found its level, and
// like one it shrinks back when a burst after a gap overfills it.
struct drain {
  static constexpr int TARGET = 3 * QUAVEL_SAMPLES_PER_PKT;
  int level = TARGET;

  template <typename Fn>
  void tick(quavel_input_packetizer &in, Fn &&deliver) {
    while (const uint8_t *slot = in.get(level == 0)) {
      deliver(slot);
      level += QUAVEL_SAMPLES_PER_PKT;
    }
    level = std::max(0, std::min(level, TARGET + QUAVEL_SAMPLES_PER_PKT) - QUAVEL_SAMPLES_PER_TICK);
  }
};

// This tick's audio: a 16-bit stereo message whose samples follow the tick.
void append_audio(quavel_output_packetizer &out, int tick) {
  float l[QUAVEL_SAMPLES_PER_PKT], r[QUAVEL_SAMPLES_PER_PKT];
  for (int i = 0; i < QUAVEL_SAMPLES_PER_PKT; i++) {
    l[i] = std::sin(float(tick * 72 + i) * 0.01f) * 0.8f;
    r[i] = std::cos(float(tick * 72 + i) * 0.013f) * 0.3f;
  }
  uint8_t msg[QUAVEL_MSG_AREA];
  out.append(msg, put16Bit2ChSample(msg, l, r, QUAVEL_SAMPLES_PER_PKT));
}

quavel_message_node *chat(const QByteArray &text) {
  auto *n = new quavel_message_node;
  setRawData(n->data, QUAVEL_TYPE_CHAT_REQUEST, reinterpret_cast<const uint8_t *>(text.constData()),
             size_t(text.size()), 0);
  return n;
}

QByteArray text_of(const QByteArray &raw) {
  QByteArray t = raw;
  while (t.endsWith('\0')) t.chop(1);
  return t;
}

bool is_silence(const QByteArray &d) {
  return d[1] == 1 && d[2] == char(QUAVEL_TYPE_AUDIO_SILENCE) && d[3] == char(72) &&
         d.mid(5) == QByteArray(2043, '\0');
}

}  // namespace

class tst_link : public QObject {
  Q_OBJECT
 private slots:
  void init() { quavel_ticks = 0; }
  void lossyLink_data();
  void lossyLink();
  void reliableChannel();
};

void tst_link::lossyLink_data() {
  QTest::addColumn<bool>("heavy");  // false: at most one loss per group of three
  QTest::addColumn<int>("seed");
  QTest::newRow("light a") << false << 1;
  QTest::newRow("light b") << false << 2;
  QTest::newRow("heavy a") << true << 3;
  QTest::newRow("heavy b") << true << 4;
}

void tst_link::lossyLink() {
  QFETCH(bool, heavy);
  QFETCH(int, seed);
  quavel_loopback link;
  QVERIFY(link.open(30120, 30121));
  quavel_output_packetizer out;
  std::unique_ptr<quavel_input_packetizer> in(new quavel_input_packetizer);
  in->reset();
  std::mt19937 rng{uint32_t(seed)};

  const int groups = 400, lossy_groups = 390;  // a clean tail lets the last losses resolve
  QList<QByteArray> sent;                      // every data datagram as it left the socket
  QList<bool> unrecoverable;                   // by data datagram
  QList<QByteArray> got;
  int lost_data = 0, expect_recovered = 0, expect_damaged = 0;
  drain owner;
  for (int g = 0; g < groups; g++) {
    bool lose[3] = {false, false, false};
    if (g < lossy_groups) {
      if (heavy) {
        for (bool &l : lose) l = rng() % 100 < 35;
      } else if (rng() % 2) {
        lose[rng() % 3] = true;
      }
    }
    const int losses = lose[0] + lose[1] + lose[2];
    for (int k = 0; k < 3; k++) {
      const int tick = 3 * g + k;
      quavel_ticks = uint16_t(tick);
      if (k < 2) append_audio(out, tick);
      if (tick % 97 == 0)  // some control traffic, so lengths vary
        out.queue.append(chat(QByteArray("line ") + QByteArray::number(tick)));
      QCOMPARE(int(out.pkt_seq), tick % 255);
      out.send(link.to);
      const QByteArray d = link.next();
      QVERIFY2(!d.isNull(), "loopback lost a datagram");
      const QByteArray padded = quavel_padded(d);
      if (k < 2) {
        sent.append(padded);
        unrecoverable.append(lose[k] && losses >= 2);
        if (lose[k]) {
          lost_data++;
          (losses >= 2 ? expect_damaged : expect_recovered)++;
        }
      }
      if (!lose[k]) in->store(reinterpret_cast<const uint8_t *>(padded.constData()));
      owner.tick(*in, [&](const uint8_t *slot) {
        got.append(QByteArray(reinterpret_cast<const char *>(slot), 2048));
      });
    }
  }
  QVERIFY(lost_data > 50);
  if (heavy)
    QVERIFY(expect_damaged > 20);
  else
    QCOMPARE(expect_damaged, 0);

  // Every data datagram of the lossy part comes out once, in order: byte for
  // byte (byte 0 of a rebuilt one is the XOR of two numbers) or, when it could
  // not be rebuilt, as silence.
  const int checked = 2 * lossy_groups;
  QVERIFY2(got.size() >= checked,
           qPrintable(QString("%1 of %2 data datagrams").arg(got.size()).arg(checked)));
  QVERIFY(got.size() <= sent.size());
  for (int k = 0; k < got.size(); k++) {
    if (unrecoverable[k])
      QVERIFY2(is_silence(got[k]), qPrintable(QString("datagram %1").arg(k)));
    else
      QVERIFY2(got[k].mid(1) == sent[k].mid(1), qPrintable(QString("datagram %1").arg(k)));
  }
  QCOMPARE(int(in->recovered), expect_recovered);
  QCOMPARE(int(in->damaged), expect_damaged);
  QVERIFY(link.idle());
}

void tst_link::reliableChannel() {
  // Two ends, each with both halves, lossy both ways: every control message
  // is delivered exactly once and in order, and round trips are measured.
  struct end {
    quavel_loopback link;
    quavel_output_packetizer out;
    std::unique_ptr<quavel_input_packetizer> in{new quavel_input_packetizer};
    drain owner;
    QList<QByteArray> texts;  // control messages accepted from the other end
  } a, b;
  QVERIFY(a.link.open(30122, 30123));  // a sends to b
  QVERIFY(b.link.open(30124, 30125));  // b sends to a
  a.in->reset();
  b.in->reset();
  const int count = 40;
  for (int i = 0; i < count; i++) {
    a.out.queue.append(chat("from a " + QByteArray::number(i)));
    b.out.queue.append(chat("from b " + QByteArray::number(i)));
  }
  std::mt19937 rng(7);
  int tick = 0;
  for (; tick < 40000 && (a.texts.size() < count || b.texts.size() < count); tick++) {
    quavel_ticks = uint16_t(tick);
    for (int side = 0; side < 2; side++) {
      end &tx = side ? b : a;
      end &rx = side ? a : b;
      if (tx.out.pkt_seq % 3 != 2) append_audio(tx.out, tick);
      tx.out.send(tx.link.to);
      const QByteArray d = tx.link.next();
      QVERIFY(!d.isNull());
      if (rng() % 100 >= 25) rx.in->store(reinterpret_cast<const uint8_t *>(quavel_padded(d).constData()));
      rx.owner.tick(*rx.in, [&](const uint8_t *slot) {
        quavel_link_receive(
            rx.out, slot, [](const uint8_t *) {},
            [&](const uint8_t *msg) {
              const uint8_t *text;
              size_t n;
              QVERIFY(getRawData(msg, text, n));
              rx.texts.append(QByteArray(reinterpret_cast<const char *>(text), int(n)));
            });
      });
    }
  }
  QVERIFY2(tick < 40000, "control messages did not get through");
  for (int i = 0; i < count; i++) {
    QCOMPARE(text_of(b.texts.value(i)), "from a " + QByteArray::number(i));
    QCOMPARE(text_of(a.texts.value(i)), "from b " + QByteArray::number(i));
  }
  QCOMPARE(a.texts.size(), count);
  QCOMPARE(b.texts.size(), count);
  // Both ends run in one loop, so a round trip is a few ticks at most, plus
  // the repetition interval when a message or its acknowledgement was lost.
  QVERIFY(a.out.round_trip < 200);
  QVERIFY(b.out.round_trip < 200);
  QVERIFY(a.out.seq_tx == count && b.out.seq_tx == count);
}

QTEST_GUILESS_MAIN(tst_link)
#include "tst_link.moc"
