#include <jack/midiport.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <memory>

#include "jack_server.h"

namespace {

// UDP ports on the loopback address: the server's 15, then each client's search range.
constexpr int SERVER_PORT = 33300;
constexpr int CLIENT_A_PORT = 33400;
constexpr int CLIENT_B_PORT = 33500;

constexpr double TONE_HZ = 1000.0;
constexpr float TONE_LEVEL = 0.5f;
constexpr size_t CAPTURE_FRAMES = 48000 * 4;

// The test's own JACK client: plays a tone and MIDI into client A, listens to
// client B. Its callback touches only these fixed arrays and atomics.
struct tester {
  jack_client_t *client = nullptr;
  jack_port_t *tone = nullptr, *listen = nullptr, *midi_send = nullptr, *midi_listen = nullptr;
  uint64_t phase = 0;

  std::atomic<bool> capturing{false};
  std::atomic<size_t> captured{0};
  float capture[CAPTURE_FRAMES];

  uint8_t midi_bytes[16];
  std::atomic<size_t> midi_pending{0};
  uint8_t midi_heard[1024];
  std::atomic<size_t> midi_heard_count{0};

  static int process(jack_nframes_t n, void *arg) {
    auto *t = static_cast<tester *>(arg);
    auto *out = static_cast<float *>(jack_port_get_buffer(t->tone, n));
    for (jack_nframes_t i = 0; i < n; i++)
      out[i] = TONE_LEVEL * float(std::sin(2 * M_PI * TONE_HZ * double(t->phase++) / 48000.0));

    const auto *in = static_cast<const float *>(jack_port_get_buffer(t->listen, n));
    if (t->capturing) {
      size_t c = t->captured;
      for (jack_nframes_t i = 0; i < n && c < CAPTURE_FRAMES; i++) t->capture[c++] = in[i];
      t->captured = c;
    }

    void *mout = jack_port_get_buffer(t->midi_send, n);
    jack_midi_clear_buffer(mout);
    if (const size_t k = t->midi_pending) {
      jack_midi_event_write(mout, 0, t->midi_bytes, k);
      t->midi_pending = 0;
    }
    void *min = jack_port_get_buffer(t->midi_listen, n);
    for (uint32_t i = 0; i < jack_midi_get_event_count(min); i++) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, min, i) != 0) continue;
      size_t c = t->midi_heard_count;
      for (size_t j = 0; j < e.size && c < sizeof(t->midi_heard); j++) t->midi_heard[c++] = e.buffer[j];
      t->midi_heard_count = c;
    }
    return 0;
  }
};

}  // namespace

// A session: a server, clients A and B, a tone and MIDI from A heard at B,
// then the server goes away and both clients notice.
class tst_client_session : public QObject {
  Q_OBJECT

  quavel_test_jackd jackd;
  QProcess server;
  QProcess client_a, client_b;
  std::unique_ptr<tester> t;

  void startClient(QProcess &p, const char *name, int port) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("JACK_DEFAULT_SERVER", jackd.name);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QUAVEL_CLIENT_HARNESS,
            {"--server-port", QString::number(SERVER_PORT), "--local-port", QString::number(port),
             "--jack-name", name, "--nickname", name, "--uplink", "4", "--downlink", "4"});
  }

  // Waits up to ms for a line starting with prefix on p's standard output.
  static bool waitForLine(QProcess &p, const QByteArray &prefix, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
      while (p.canReadLine()) {
        if (p.readLine().startsWith(prefix)) return true;
      }
      p.waitForReadyRead(100);
    }
    return false;
  }

  static void stop(QProcess &p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(2000);
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY2(jackd.start(QString("quavel-tst-session-%1").arg(::getpid()), 48000),
             jackd.output().constData());

    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(QUAVEL_BINARY, {"--server", "--peers", "4", "--port", QString::number(SERVER_PORT)});
    QVERIFY(server.waitForStarted(5000));

    startClient(client_a, "client_a", CLIENT_A_PORT);
    startClient(client_b, "client_b", CLIENT_B_PORT);
    QVERIFY2(waitForLine(client_a, "SELF", 10000), client_a.readAllStandardError().constData());
    QVERIFY2(waitForLine(client_b, "SELF", 10000), client_b.readAllStandardError().constData());

    t = std::make_unique<tester>();
    t->client = jackd.open("tester");
    QVERIFY(t->client != nullptr);
    t->tone = jack_port_register(t->client, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    t->listen = jack_port_register(t->client, "listen", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    t->midi_send = jack_port_register(t->client, "midi_send", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    t->midi_listen = jack_port_register(t->client, "midi_listen", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(t->client, tester::process, t.get());
    QCOMPARE(jack_activate(t->client), 0);
    QCOMPARE(jack_connect(t->client, "tester:tone", "client_a:input_1"), 0);
    QCOMPARE(jack_connect(t->client, "client_b:output_1", "tester:listen"), 0);
    QCOMPARE(jack_connect(t->client, "tester:midi_send", "client_a:input_midi"), 0);
    QCOMPARE(jack_connect(t->client, "client_b:output_midi", "tester:midi_listen"), 0);
  }

  void cleanupTestCase() {
    if (t && t->client != nullptr) jack_client_close(t->client);
    stop(client_a);
    stop(client_b);
    stop(server);
    jackd.stop();
  }

  void toneArrivesAtTheOtherClient() {
    QTest::qWait(1500);  // buffers settle
    t->capturing = true;
    QTRY_VERIFY_WITH_TIMEOUT(t->captured >= 48000, 10000);
    t->capturing = false;

    // Over the second half second: the frequency from rising zero crossings,
    // the level as RMS, which for a sine of peak p is p / sqrt(2).
    const size_t from = 24000, to = 48000;
    int rising = 0;
    double energy = 0;
    for (size_t i = from; i < to; i++) {
      if (t->capture[i - 1] < 0 && t->capture[i] >= 0) rising++;
      energy += double(t->capture[i]) * t->capture[i];
    }
    const double hz = rising * 48000.0 / double(to - from);
    const double rms = std::sqrt(energy / double(to - from));
    qInfo("heard %.1f Hz at RMS %.4f", hz, rms);
    QVERIFY2(std::fabs(hz - TONE_HZ) <= 10, qPrintable(QString::number(hz)));
    QVERIFY2(std::fabs(rms - TONE_LEVEL / std::sqrt(2.0)) < 0.03, qPrintable(QString::number(rms)));
  }

  void midiArrivesAtTheOtherClient() {
    const uint8_t note_on[3] = {0x90, 0x3c, 0x40};
    std::memcpy(t->midi_bytes, note_on, 3);
    t->midi_pending = 3;
    QTRY_VERIFY_WITH_TIMEOUT(t->midi_heard_count >= 3, 5000);
    QTest::qWait(100);
    const uint8_t note_off[3] = {0x80, 0x3c, 0x40};
    std::memcpy(t->midi_bytes, note_off, 3);
    t->midi_pending = 3;
    QTRY_VERIFY_WITH_TIMEOUT(t->midi_heard_count >= 9, 5000);
    QTest::qWait(100);
    const QByteArray heard(reinterpret_cast<const char *>(t->midi_heard),
                           qsizetype(size_t(t->midi_heard_count)));
    // The note off is played twice, the second time with velocity 0.
    QCOMPARE(heard.toHex(), QByteArray("903c40803c40803c00"));
  }

  void serverLossTimesOut() {
    QElapsedTimer timer;
    stop(server);
    timer.start();
    QVERIFY(waitForLine(client_a, "TIMEOUT", 15000));
    const qint64 a = timer.elapsed();
    QVERIFY(waitForLine(client_b, "TIMEOUT", 15000));
    const qint64 b = timer.elapsed();
    qInfo("time-outs after %lld and %lld ms", a, b);
    // About 3 s: 2000 data datagrams without an acknowledgement.
    QVERIFY2(a >= 2000 && a <= 8000, qPrintable(QString::number(a)));
    QVERIFY2(b >= 2000 && b <= 8000, qPrintable(QString::number(b)));
  }
};

QTEST_GUILESS_MAIN(tst_client_session)
#include "tst_client_session.moc"
