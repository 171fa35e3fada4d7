// A participant whose process freezes (SIGSTOP for 5 s, then SIGCONT) while
// two others jam through a real server: the server drops the frozen one when
// its link stays unacknowledged, tells the others, and their audio goes on
// undamaged throughout.
//
// The frozen participant is this test program started again in a peer role,
// so that it can be stopped as a whole process; the two others are protocol
// test clients driven by the test itself.

#include <signal.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/protocol.h"
#include "server_process.h"
#include "signal_probe.h"
#include "test_client.h"

namespace {

constexpr uint16_t SERVER_PORT = 37000;  // 37000..37014, both families
constexpr double TONE_A = 500.0;         // whole cycles in a 10 ms window
constexpr double TONE_B = 1000.0;
constexpr float LEVEL = 0.25f;
constexpr size_t WINDOW = 480;
constexpr int FREEZE_MS = 5000;
constexpr int PEER_LIFETIME_TICKS = 60000;  // the peer role ends by itself after a minute

// Peer role: connect, play silence, say which slot the server gave us.
int peer_role(uint16_t port) {
  quavel_test_client c;
  if (!c.open(AF_INET, port)) return 2;
  c.set_tone(0, 0);
  c.connect_to_server("frozen");
  bool told = false;
  for (int t = 0; t < PEER_LIFETIME_TICKS; t += 50) {
    quavel_test_client::run({&c}, 50);
    if (!told && c.self_index() >= 0) {
      std::printf("SLOT %d\n", c.self_index());
      std::fflush(stdout);
      told = true;
    }
  }
  return 0;
}

// Share of 10 ms windows in which `own` and `other` are both heard at LEVEL
// with nothing else beside them: a dropout, concealment or click spoils its window.
double clean_share(const std::vector<float> &x, double own, double other) {
  size_t clean = 0, windows = 0;
  for (size_t i = 0; i + WINDOW <= x.size(); i += WINDOW, windows++) {
    const quavel_tone a = quavel_measure_tone(x.data() + i, WINDOW, own);
    const quavel_tone b = quavel_measure_tone(x.data() + i, WINDOW, other);
    // The tones are orthogonal over the window: what b leaves over holds a.
    const double rest = std::sqrt(std::max(0.0, b.residual * b.residual - a.amplitude * a.amplitude / 2));
    if (std::fabs(a.amplitude - LEVEL) < 0.1 * LEVEL && std::fabs(b.amplitude - LEVEL) < 0.1 * LEVEL &&
        rest < 0.05 * LEVEL)
      clean++;
  }
  return windows > 0 ? double(clean) / double(windows) : 0;
}

bool gone_from(const quavel_test_client &c, int slot) {
  for (const QByteArray &m : c.find(QUAVEL_TYPE_FADER_DISCONNECT_REPLY))
    if (uint8_t(m[5]) == slot) return true;
  return false;
}

}  // namespace

class tst_faults_freeze : public QObject {
  Q_OBJECT

 private slots:
  void frozenClientTimesOutOthersKeepTheirAudio() {
    quavel_server_process server;
    QVERIFY(server.start(SERVER_PORT, 8));

    quavel_test_client a, b;
    QVERIFY(a.open(AF_INET, SERVER_PORT));
    QVERIFY(b.open(AF_INET, SERVER_PORT));
    a.set_tone(TONE_A, LEVEL);
    b.set_tone(TONE_B, LEVEL);
    a.connect_to_server("alice");
    b.connect_to_server("bob");
    QVERIFY(quavel_test_client::run({&a, &b}, 5000, [&] { return a.self_index() >= 0 && b.self_index() >= 0; }));

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(), {"--fault-peer", QString::number(SERVER_PORT)});
    QVERIFY(peer.waitForStarted(5000));
    int slot = -1;
    // Keep jamming while the peer comes in: a link that pauses for seconds times out.
    for (int i = 0; i < 200 && slot < 0; i++) {
      quavel_test_client::run({&a, &b}, 50);
      peer.waitForReadyRead(0);
      while (peer.canReadLine()) {
        const QByteArray line = peer.readLine().trimmed();
        if (line.startsWith("SLOT ")) slot = line.mid(5).toInt();
      }
    }
    QVERIFY2(slot >= 0, "the peer was not admitted");

    a.clear_received();
    quavel_test_client::run({&a, &b}, 1000);  // buffers settle
    // A server that mixes sends about 667 audio messages a second to each.
    QVERIFY2(a.audio_messages > 300, qPrintable(QString("%1 audio messages in a second").arg(a.audio_messages)));

    // A stretch of the same length without the fault, as the measure of what
    // this machine manages (a loaded machine makes the test clients late too).
    a.clear_received();
    b.clear_received();
    uint64_t damaged_a = a.damaged(), damaged_b = b.damaged();
    quavel_test_client::run({&a, &b}, FREEZE_MS + 1500);
    const double calm_a = clean_share(a.received_left, TONE_A, TONE_B);
    const double calm_b = clean_share(b.received_left, TONE_B, TONE_A);
    const uint64_t calm_damage = (a.damaged() - damaged_a) + (b.damaged() - damaged_b);

    a.clear_received();
    b.clear_received();
    damaged_a = a.damaged();
    damaged_b = b.damaged();

    QCOMPARE(::kill(pid_t(peer.processId()), SIGSTOP), 0);
    QElapsedTimer frozen;
    frozen.start();
    qint64 noticed = -1;
    while (frozen.elapsed() < FREEZE_MS) {
      quavel_test_client::run({&a, &b}, 50);
      if (noticed < 0 && gone_from(a, slot) && gone_from(b, slot)) noticed = frozen.elapsed();
    }
    ::kill(pid_t(peer.processId()), SIGCONT);
    quavel_test_client::run({&a, &b}, 1500);

    // The link time-out is 2000 unacknowledged datagrams, about 3 s.
    QVERIFY2(noticed >= 0, "the frozen client was not dropped within the freeze");
    QVERIFY2(noticed > 1500, qPrintable(QString::number(noticed)));
    QCOMPARE(server.process.state(), QProcess::Running);

    // Loopback loses nothing: no more datagrams given up than without the
    // fault, and the tones come through as cleanly.
    const uint64_t damage = (a.damaged() - damaged_a) + (b.damaged() - damaged_b);
    const double share_a = clean_share(a.received_left, TONE_A, TONE_B);
    const double share_b = clean_share(b.received_left, TONE_B, TONE_A);
    qInfo("clean windows: alice %.3f, bob %.3f (%.3f, %.3f without the fault) of %zu ms; damaged %llu (%llu); "
          "frozen slot %d dropped after %lld ms",
          share_a, share_b, calm_a, calm_b, a.received_left.size() / 48, qulonglong(damage),
          qulonglong(calm_damage), slot, qlonglong(noticed));
    QVERIFY2(a.received_left.size() > 48 * 6000, qPrintable(QString::number(a.received_left.size())));
    QVERIFY2(damage <= calm_damage + 2, qPrintable(QString("%1 vs %2").arg(damage).arg(calm_damage)));
    QVERIFY2(share_a > 0.6 && share_b > 0.6, qPrintable(QString("%1 %2").arg(share_a).arg(share_b)));
    QVERIFY2(share_a > calm_a - 0.1 && share_b > calm_b - 0.1,
             qPrintable(QString("%1 %2 vs %3 %4").arg(share_a).arg(share_b).arg(calm_a).arg(calm_b)));

    peer.kill();
    peer.waitForFinished(3000);
  }
};

int main(int argc, char **argv) {
  if (argc > 2 && std::strcmp(argv[1], "--fault-peer") == 0) return peer_role(uint16_t(std::atoi(argv[2])));
  QCoreApplication app(argc, argv);
  tst_faults_freeze test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_faults_freeze.moc"
