// Personal mixes as heard: three clients play distinct tones into a real
// server and one of them listens while it changes its own mix bits.

#include <QtTest>
#include <memory>

#include "protocol/protocol.h"
#include "server_process.h"
#include "signal_probe.h"
#include "test_client.h"

namespace {

// This file's UDP ports: 31400..31599.
constexpr uint16_t PORT = 31400;
constexpr size_t WINDOW = 480;  // 10 ms: whole cycles of every tone below
constexpr size_t WINDOWS = 11;
constexpr int SETTLE_TICKS = 150;

// Each player plays a tone on a constant offset: the tones tell how loud each
// one is heard, the offsets' sum tells the signs. Both survive the jitter
// buffers' concealment and stretching, which a loaded machine can provoke.
// The right channel carries half of the left.
struct source {
  double freq;
  float tone;
  float offset;
};
const source SOURCES[3] = {{200, 0.2f, 0.1f}, {300, 0.15f, 0.05f}, {500, 0.003f, 0.001f}};

QByteArray bytes(std::initializer_list<uint8_t> b) {
  QByteArray out;
  for (uint8_t v : b) out.append(char(v));
  return out;
}

uint8_t step(int g) { return uint8_t((g & 31) << 3); }
constexpr uint8_t MUTE = 1, SOLO = 2, INVERT = 4;

}  // namespace

class tst_server_mix : public QObject {
  Q_OBJECT
  quavel_server_process server;
  std::unique_ptr<quavel_test_client> clients[3];
  int slot[3];

  std::vector<quavel_test_client *> all() { return {clients[0].get(), clients[1].get(), clients[2].get()}; }
  void run(int ticks) { quavel_test_client::run(all(), ticks); }
  // Until the server has the listener's request, then long enough for the
  // changed mix to come back.
  bool settle(quavel_test_client &listener) {
    if (!quavel_test_client::run(all(), 3000, [&] { return listener.delivered(); })) return false;
    run(SETTLE_TICKS);
    return true;
  }
  void set_bits(quavel_test_client &listener, const uint8_t bits[3]) {
    std::vector<uint8_t> table(4, 0);
    for (int j = 0; j < 3; j++) table[size_t(slot[j])] = bits[j];
    listener.queue_bits(0, table);
  }
  // A tone and the offset over the last WINDOWS x WINDOW samples heard.
  quavel_robust_level level(const quavel_test_client &c, int j, bool right = false) {
    const std::vector<float> &x = right ? c.received_right : c.received_left;
    return quavel_robust_tone(x, x.size() - WINDOWS * WINDOW, WINDOWS, WINDOW, SOURCES[j].freq);
  }
  // Compares what the listener hears on the left with the players at
  // `gains`; returns what differs, or an empty text.
  QString compare(const quavel_test_client &c, const double gains[3], double scale) {
    double offset = 0;
    for (int j = 0; j < 3; j++) {
      const double heard = level(c, j).amplitude;
      const double expected = std::fabs(gains[j]) * SOURCES[j].tone * scale;
      if (std::fabs(heard - expected) > 0.01 * expected + 3e-4)
        return QString("player %1: heard %2, expected %3").arg(j).arg(heard).arg(expected);
      offset += gains[j] * SOURCES[j].offset * scale;
    }
    const double heard = level(c, 0).mean;
    if (std::fabs(heard - offset) > 0.01 * std::fabs(offset) + 3e-4)
      return QString("offset: heard %1, expected %2").arg(heard).arg(offset);
    return QString();
  }
  // A loaded machine can upset the jitter buffers for a while; a wrong mix
  // stays wrong however long one listens. So listen up to three times.
  bool expect(const quavel_test_client &c, const double gains[3], double scale = 1.0) {
    QString error;
    for (int attempt = 0; attempt < 3; attempt++) {
      error = compare(c, gains, scale);
      if (error.isEmpty()) return true;
      run(int(WINDOWS * WINDOW / 48));
    }
    qWarning("%s", qPrintable(error));
    return false;
  }

 private slots:
  void initTestCase();
  void bits_data();
  void bits();
  void limiter();
  void mono_downlink();
};

void tst_server_mix::initTestCase() {
  QVERIFY(server.start(PORT, 4, {"--no-multi-port"}));
  for (int j = 0; j < 3; j++) {
    clients[j].reset(new quavel_test_client);
    QVERIFY(clients[j]->open(AF_INET, PORT));
    const source src = SOURCES[j];
    clients[j]->set_generator([src](uint64_t n, float &l, float &r) {
      l = src.offset + src.tone * float(std::sin(2 * M_PI * src.freq * double(n) / 48000.0));
      r = l / 2;
    });
    clients[j]->connect_to_server(QString("player%1").arg(j), 0, QUAVEL_TYPE_AUDIO_32_BIT_2CH);
  }
  QVERIFY(quavel_test_client::run(all(), 2000, [&] {
    for (auto &c : clients) {
      if (c->self_index() < 0) return false;
    }
    return true;
  }));
  for (int j = 0; j < 3; j++) slot[j] = clients[j]->self_index();
  for (auto &c : clients) QVERIFY(settle(*c));
  run(300);
  QVERIFY(clients[0]->received_left.size() > WINDOWS * WINDOW);
}

void tst_server_mix::bits_data() {
  // Bits the first player sets for each player, and the gain at which it
  // should then hear each of them.
  QTest::addColumn<QByteArray>("bits");
  QTest::addColumn<QList<double>>("gains");
  const double up1 = 362.0 / 256, down1 = 181.0 / 256, up15 = 46340.0 / 256, down16 = 1.0 / 256;
  QTest::newRow("no bits: everyone") << bytes({0, 0, 0}) << QList<double>{1, 1, 1};
  QTest::newRow("own mute") << bytes({MUTE, 0, 0}) << QList<double>{0, 1, 1};
  QTest::newRow("mute another") << bytes({0, MUTE, 0}) << QList<double>{1, 0, 1};
  QTest::newRow("solo") << bytes({0, SOLO, 0}) << QList<double>{0, 1, 0};
  QTest::newRow("solo beats mute") << bytes({0, SOLO | MUTE, 0}) << QList<double>{0, 1, 0};
  QTest::newRow("solo at step +1") << bytes({0, uint8_t(SOLO | step(1)), 0}) << QList<double>{0, up1, 0};
  QTest::newRow("two solos, one inverted") << bytes({0, SOLO, SOLO | INVERT}) << QList<double>{0, 1, -1};
  QTest::newRow("invert at step 0") << bytes({0, INVERT, 0}) << QList<double>{1, -1, 1};
  QTest::newRow("step -16") << bytes({step(-16), 0, 0}) << QList<double>{down16, 1, 1};
  QTest::newRow("step -1") << bytes({0, step(-1), 0}) << QList<double>{1, down1, 1};
  QTest::newRow("step +1") << bytes({0, step(1), 0}) << QList<double>{1, up1, 1};
  QTest::newRow("step +15") << bytes({MUTE, MUTE, step(15)}) << QList<double>{0, 0, up15};
}

void tst_server_mix::bits() {
  QFETCH(QByteArray, bits);
  QFETCH(QList<double>, gains);
  quavel_test_client &listener = *clients[0];

  set_bits(listener, reinterpret_cast<const uint8_t *>(bits.constData()));
  QVERIFY(settle(listener));
  const double g[3] = {gains[0], gains[1], gains[2]};
  QVERIFY(expect(listener, g));
}

void tst_server_mix::limiter() {
  quavel_test_client &listener = *clients[0];
  const uint8_t loud[3] = {0, 0, step(15)};  // 0.3 + 0.2 + 0.72 at the peaks
  set_bits(listener, loud);
  QVERIFY(settle(listener));
  run(100);
  const float *x = listener.received_left.data() + listener.received_left.size() - WINDOWS * WINDOW;
  float peak = 0;
  for (size_t i = 0; i < WINDOWS * WINDOW; i++) peak = std::max(peak, std::fabs(x[i]));
  QVERIFY2(peak <= 0.9f + 1e-4f, qPrintable(QString::number(peak)));
  QVERIFY2(peak > 0.8f, qPrintable(QString::number(peak)));
  const uint8_t none[3] = {0, 0, 0};
  set_bits(listener, none);
  QVERIFY(settle(listener));
}

void tst_server_mix::mono_downlink() {
  quavel_test_client &listener = *clients[2];
  const uint8_t configure[8] = {2, QUAVEL_TYPE_CONFIGURE_REQUEST, 0, 0, QUAVEL_TYPE_AUDIO_32_BIT_1CH, 0, 0,
                                0};
  listener.queue(configure);
  QVERIFY(settle(listener));
  QCOMPARE(listener.last_audio_type, uint8_t(QUAVEL_TYPE_AUDIO_32_BIT_1CH));
  const double all[3] = {1, 1, 1};
  QVERIFY(expect(listener, all, 0.75));  // (left + left / 2) / 2
  const size_t n = listener.received_left.size();
  for (size_t i = n - WINDOWS * WINDOW; i < n; i++)
    QCOMPARE(listener.received_left[i], listener.received_right[i]);
}

QTEST_GUILESS_MAIN(tst_server_mix)
#include "tst_server_mix.moc"
