#include <arpa/inet.h>
#include <jack/midiport.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "jack_server.h"

namespace {

// UDP ports on the loopback address: the server's 15, then each client's search range.
// The server needs 15 consecutive ports per family; other programs' ephemeral
// ports may land in this range, so the first base whose ports are all free is used.
constexpr int SERVER_PORTS_FIRST = 33300;
constexpr int SERVER_PORTS_LAST = 33380;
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
  int server_port = 0;

  static bool portFree(int family, int port) {
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    int ok;
    if (family == AF_INET6) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(uint16_t(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof(a6));
    } else {
      a4.sin_family = AF_INET;
      a4.sin_port = htons(uint16_t(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a4), sizeof(a4));
    }
    ::close(fd);
    return ok == 0;
  }

  static int freeServerBase() {
    for (int base = SERVER_PORTS_FIRST; base <= SERVER_PORTS_LAST; base += 20) {
      bool free = true;
      for (int k = 0; k < 15 && free; k++) free = portFree(AF_INET, base + k) && portFree(AF_INET6, base + k);
      if (free) return base;
    }
    return 0;
  }

  void startClient(QProcess &p, const char *name, int port) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("JACK_DEFAULT_SERVER", jackd.name);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QUAVEL_CLIENT_HARNESS,
            {"--server-port", QString::number(server_port), "--local-port", QString::number(port),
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

  // A harness leaves cleanly on the end of its input, so the JACK server is
  // not left with a vanished client; the server process is terminated.
  static void stop(QProcess &p, bool harness = false) {
    if (p.state() == QProcess::NotRunning) return;
    if (harness) {
      p.closeWriteChannel();
      if (p.waitForFinished(5000)) return;
    }
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(2000);
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY2(jackd.start(quavel_test_jack_name("session"), 48000), jackd.output().constData());

    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server_port = freeServerBase();
    QVERIFY(server_port != 0);
    server.start(QUAVEL_BINARY, {"--server", "--peers", "4", "--port", QString::number(server_port)});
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
    stop(client_a, true);
    stop(client_b, true);
    stop(server);
    jackd.stop();
  }

  // Frequency of the strongest component between 500 and 2000 Hz, and the
  // level of the louder 10 ms blocks (90th percentile of their RMS; a sine of
  // peak p has RMS p / sqrt(2)). Concealed stretches only lower the level, so
  // this reads the level of the audio that came through.
  static void analyse(const float *x, size_t n, double &best_hz, double &rms) {
    double best_power = -1;
    for (double hz = 500; hz <= 2000; hz += 2) {
      const double w = 2 * M_PI * hz / 48000.0;
      double re = 0, im = 0;
      for (size_t i = 0; i < n; i++) {
        re += x[i] * std::cos(w * double(i));
        im += x[i] * std::sin(w * double(i));
      }
      if (re * re + im * im > best_power) {
        best_power = re * re + im * im;
        best_hz = hz;
      }
    }
    std::vector<double> block_rms;
    for (size_t b = 0; b + 480 <= n; b += 480) {
      double e = 0;
      for (size_t i = b; i < b + 480; i++) e += double(x[i]) * x[i];
      block_rms.push_back(std::sqrt(e / 480));
    }
    std::sort(block_rms.begin(), block_rms.end());
    rms = block_rms[block_rms.size() * 9 / 10];
  }

  void toneArrivesAtTheOtherClient() {
    QTest::qWait(1000);  // buffers settle
    // On a loaded machine the dummy JACK server falls behind real time now and
    // then, and the jitter buffers conceal what is missing; the tone must come
    // through in one of a few half-second windows.
    const size_t n = 24000;
    double hz = 0, rms = 0;
    bool clean = false;
    for (int attempt = 0; attempt < 10 && !clean; attempt++) {
      t->captured = 0;
      t->capturing = true;
      QTRY_VERIFY_WITH_TIMEOUT(t->captured >= n, 10000);
      t->capturing = false;
      analyse(t->capture, n, hz, rms);
      qInfo("heard %.0f Hz at RMS %.4f", hz, rms);
      clean = std::fabs(hz - TONE_HZ) <= 10 && std::fabs(rms - TONE_LEVEL / std::sqrt(2.0)) < 0.02;
    }
    QVERIFY2(clean, qPrintable(QString("%1 Hz, RMS %2").arg(hz).arg(rms)));
  }

  // MIDI rides unsequenced: a datagram that comes too late is replaced by
  // silence and its bytes are gone. So each message is played until B has
  // heard it once; what is heard must be whole events.
  QByteArray sendUntilHeard(const QByteArray &event, const QByteArray &expect) {
    t->midi_heard_count = 0;
    for (int attempt = 0; attempt < 25; attempt++) {
      std::memcpy(t->midi_bytes, event.constData(), size_t(event.size()));
      t->midi_pending = size_t(event.size());
      QTest::qWait(200);
      const QByteArray heard(reinterpret_cast<const char *>(t->midi_heard),
                             qsizetype(size_t(t->midi_heard_count)));
      if (heard.toHex().contains(expect)) return heard.toHex();
    }
    return QByteArray(reinterpret_cast<const char *>(t->midi_heard), qsizetype(size_t(t->midi_heard_count)))
        .toHex();
  }

  void midiArrivesAtTheOtherClient() {
    const QByteArray on = sendUntilHeard(QByteArray::fromHex("903c40"), "903c40");
    QVERIFY2(QRegularExpression("^(903c40)+$").match(on).hasMatch(), on.constData());
    // The note off is played twice, the second time with velocity 0.
    const QByteArray off = sendUntilHeard(QByteArray::fromHex("803c40"), "803c40803c00");
    QVERIFY2(QRegularExpression("^(903c40)*(803c40803c00)+$").match(off).hasMatch(), off.constData());
  }

  void serverLossTimesOut() {
    QElapsedTimer timer;
    timer.start();
    stop(server);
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
