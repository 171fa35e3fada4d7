// Junk at the server's ports while two participants jam: random datagrams of
// random length from several loopback sockets at every payload port of both
// families, bounded in count and time. The server must stay up, the
// participants' audio must come through as before, and the server's CPU time
// must stay bounded while it throws the junk away.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "protocol/protocol.h"
#include "server_process.h"
#include "signal_probe.h"
#include "test_client.h"

namespace {

constexpr uint16_t SERVER_PORT = 37200;  // 37200..37214, both families
constexpr int PORTS = 15;
constexpr double TONE_A = 500.0;
constexpr double TONE_B = 1000.0;
constexpr float LEVEL = 0.25f;
constexpr size_t WINDOW = 480;
constexpr int FLOOD_MS = 5000;
constexpr int FLOOD_MAX = 60000;         // datagrams, whatever the time
constexpr int FLOOD_PER_MS = 10;         // paced: about 10000 datagrams a second
constexpr int FLOOD_SOCKETS = 4;         // per family
constexpr size_t JUNK_MAX = 1500;
// Without a password a server admits any first ping, and among tens of
// thousands of random datagrams one now and then walks like a ping: that
// source then joins as a participant whose "audio" is noise. A jam that
// junk must not reach is a jam behind a password.
constexpr uint64_t PASSWORD = 0x5eed0f1a2b3c4d5eULL;

double clean_share(const std::vector<float> &x, double own, double other) {
  size_t clean = 0, windows = 0;
  for (size_t i = 0; i + WINDOW <= x.size(); i += WINDOW, windows++) {
    const quavel_tone a = quavel_measure_tone(x.data() + i, WINDOW, own);
    const quavel_tone b = quavel_measure_tone(x.data() + i, WINDOW, other);
    const double rest = std::sqrt(std::max(0.0, b.residual * b.residual - a.amplitude * a.amplitude / 2));
    if (std::fabs(a.amplitude - LEVEL) < 0.1 * LEVEL && std::fabs(b.amplitude - LEVEL) < 0.1 * LEVEL &&
        rest < 0.05 * LEVEL)
      clean++;
  }
  return windows > 0 ? double(clean) / double(windows) : 0;
}

// CPU time (user + system) of a process, in clock ticks, from /proc/<pid>/stat.
long long cpu_ticks(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray s = f.readAll();
  // Fields after the parenthesised command name; utime and stime are 14 and 15.
  const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
  if (rest.size() < 13) return -1;
  return rest[11].toLongLong() + rest[12].toLongLong();
}

struct flooder {
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  void run() {
    int fds[2 * FLOOD_SOCKETS];
    for (int i = 0; i < 2 * FLOOD_SOCKETS; i++) fds[i] = socket(i < FLOOD_SOCKETS ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    std::mt19937 random(20261221);
    uint8_t junk[JUNK_MAX];
    QElapsedTimer clock;
    clock.start();
    int n = 0;
    while (!stop && n < FLOOD_MAX && clock.elapsed() < FLOOD_MS) {
      // Paced against the clock so a slow machine gets the same rate, not a burst.
      while (n < FLOOD_MAX && n < (clock.elapsed() + 1) * FLOOD_PER_MS) {
        const size_t len = 1 + random() % JUNK_MAX;
        for (size_t i = 0; i < len; i++) junk[i] = uint8_t(random());
        const int k = int(random() % (2 * FLOOD_SOCKETS));
        const uint16_t port = uint16_t(SERVER_PORT + random() % PORTS);
        if (k < FLOOD_SOCKETS) {
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          sendto(fds[k], junk, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        } else {
          sockaddr_in6 a{};
          a.sin6_family = AF_INET6;
          a.sin6_port = htons(port);
          a.sin6_addr = in6addr_loopback;
          sendto(fds[k], junk, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        n++;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sent = n;
    for (int fd : fds) close(fd);
  }
};

}  // namespace

class tst_faults_flood : public QObject {
  Q_OBJECT

 private slots:
  void junkDoesNotDisturbTheJam() {
    quavel_server_process server;
    QVERIFY(server.start(SERVER_PORT, 8, {"--password", QString::number(PASSWORD, 16)}));
    const qint64 pid = server.process.processId();

    quavel_test_client a, b;
    QVERIFY(a.open(AF_INET, SERVER_PORT));
    QVERIFY(b.open(AF_INET6, SERVER_PORT));
    a.set_tone(TONE_A, LEVEL);
    b.set_tone(TONE_B, LEVEL);
    a.connect_to_server("alice", PASSWORD);
    b.connect_to_server("bob", PASSWORD);
    QVERIFY(quavel_test_client::run({&a, &b}, 5000, [&] { return a.self_index() >= 0 && b.self_index() >= 0; }));
    a.clear_received();
    quavel_test_client::run({&a, &b}, 1000);
    // A server that mixes sends about 667 audio messages a second to each.
    QVERIFY2(a.audio_messages > 300, qPrintable(QString("%1 audio messages in a second").arg(a.audio_messages)));

    // The same span of jamming without and then with the flood.
    QElapsedTimer clock;
    clock.start();
    long long cpu0 = cpu_ticks(pid);
    const uint64_t before_quiet = a.damaged() + b.damaged();
    a.clear_received();
    b.clear_received();
    quavel_test_client::run({&a, &b}, FLOOD_MS);
    const double quiet_s = clock.elapsed() / 1000.0;
    const double quiet_cpu = double(cpu_ticks(pid) - cpu0) / double(sysconf(_SC_CLK_TCK)) / quiet_s;
    const double quiet_a = clean_share(a.received_left, TONE_A, TONE_B);
    const double quiet_b = clean_share(b.received_left, TONE_B, TONE_A);

    const uint64_t quiet_damage = a.damaged() + b.damaged() - before_quiet;
    const uint64_t damaged_a = a.damaged(), damaged_b = b.damaged();
    a.clear_received();
    b.clear_received();
    flooder f;
    clock.restart();
    cpu0 = cpu_ticks(pid);
    f.start();
    quavel_test_client::run({&a, &b}, FLOOD_MS);
    f.join();
    const double flood_s = clock.elapsed() / 1000.0;
    const double flood_cpu = double(cpu_ticks(pid) - cpu0) / double(sysconf(_SC_CLK_TCK)) / flood_s;
    quavel_test_client::run({&a, &b}, 500);
    const double flood_a = clean_share(a.received_left, TONE_A, TONE_B);
    const double flood_b = clean_share(b.received_left, TONE_B, TONE_A);

    qInfo("%d junk datagrams in %.1f s; server CPU %.2f cores quiet, %.2f under the flood; clean windows "
          "%.3f/%.3f quiet, %.3f/%.3f flooded; %llu audio messages at alice",
          int(f.sent), flood_s, quiet_cpu, flood_cpu, quiet_a, quiet_b, flood_a, flood_b,
          qulonglong(a.audio_messages));
    QVERIFY2(f.sent > 1000, qPrintable(QString::number(int(f.sent))));
    QCOMPARE(server.process.state(), QProcess::Running);
    QCOMPARE(a.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY), 0);
    QCOMPARE(b.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY), 0);

    // Throwing junk away is cheap: well under one more core for 10000 a second.
    QVERIFY2(flood_cpu < quiet_cpu + 1.0, qPrintable(QString("%1 vs %2").arg(flood_cpu).arg(quiet_cpu)));
    // No more given up than without the flood (loopback loses nothing; a
    // loaded machine may make a test client late now and then), and the jam
    // sounds as it did.
    const uint64_t flood_damage = (a.damaged() - damaged_a) + (b.damaged() - damaged_b);
    QVERIFY2(flood_damage <= quiet_damage + 2, qPrintable(QString("%1 vs %2").arg(flood_damage).arg(quiet_damage)));
    QVERIFY2(flood_a > 0.6 && flood_b > 0.6, qPrintable(QString("%1 %2").arg(flood_a).arg(flood_b)));
    // Junk is not free: its routing competes with the real datagrams, and up
    // to a tenth of the windows have been seen to carry a concealment under
    // 10000 junk datagrams a second; more than that is a fault.
    QVERIFY2(flood_a > quiet_a - 0.15 && flood_b > quiet_b - 0.15,
             qPrintable(QString("%1 %2 vs %3 %4").arg(flood_a).arg(flood_b).arg(quiet_a).arg(quiet_b)));
  }
};

QTEST_GUILESS_MAIN(tst_faults_flood)
#include "tst_faults_flood.moc"
