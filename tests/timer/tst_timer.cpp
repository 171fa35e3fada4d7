// The tick thread and quavel_parallel_run, each run in a probe process of its
// own because their threads never stop.

#include <QtTest>
#include <algorithm>

namespace {

QByteArray run_probe(const QStringList &args, int timeout_ms) {
  QProcess p;
  p.start(TIMER_PROBE, args);
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  return p.readAllStandardOutput();
}

// Ticks start at most 0.1 ms before their deadline but may start any amount
// later on a busy machine. The earliest starts in a window therefore trace the
// deadlines; the slope between the lower envelopes of two windows is the period.
double ms_per_1000_ticks(const QList<qint64> &t, int first, int count) {
  const int window = 100;
  auto envelope = [&](int from) {
    qint64 best = std::numeric_limits<qint64>::max();
    for (int i = from; i < from + window; i++) best = std::min(best, t[i] - qint64(i - first) * 1000000);
    return best;
  };
  const int a = first + 1;  // the first tick's period still belongs to the previous drift
  const int b = first + count - window;
  const double extra_ns = double(envelope(b) - envelope(a));
  return (double(b - a) * 1e6 + extra_ns) / double(b - a) * 1000.0 / 1e6;
}

}  // namespace

class TestTimer : public QObject {
  Q_OBJECT

 private slots:
  // The drift trims every period by one microsecond either way.
  void driftTrimsThePeriod() {
    const int per_drift = 1500;
    const QByteArray out = run_probe({"drift", QString::number(per_drift)}, 30000);
    QList<qint64> t;
    for (const QByteArray &line : out.split('\n'))
      if (!line.isEmpty()) t.append(line.toLongLong());
    QCOMPARE(t.size(), 3 * per_drift);

    const double shorter = ms_per_1000_ticks(t, 0, per_drift);
    const double nominal = ms_per_1000_ticks(t, per_drift, per_drift);
    const double longer = ms_per_1000_ticks(t, 2 * per_drift, per_drift);
    qInfo("1000 ticks: %.3f ms at -1, %.3f ms at 0, %.3f ms at +1", shorter, nominal, longer);
    // 0.25 ms leaves room for wake-up noise yet tells the three periods apart.
    QVERIFY2(qAbs(shorter - 999.0) < 0.25, qPrintable(QString::number(shorter)));
    QVERIFY2(qAbs(nominal - 1000.0) < 0.25, qPrintable(QString::number(nominal)));
    QVERIFY2(qAbs(longer - 1001.0) < 0.25, qPrintable(QString::number(longer)));
  }

  // A late tick is followed by ticks back to back until the schedule is
  // met again; the lost time is not carried forward.
  void stallIsCaughtUp() {
    const QByteArray out = run_probe({"stall"}, 30000);
    QList<qint64> t;
    for (const QByteArray &line : out.split('\n'))
      if (!line.isEmpty()) t.append(line.toLongLong());
    QCOMPARE(t.size(), 300);
    // Earliest start relative to a 1 ms grid, before and well after the stall.
    auto envelope = [&](int from, int to) {
      qint64 best = std::numeric_limits<qint64>::max();
      for (int i = from; i < to; i++) best = std::min(best, t[i] - qint64(i) * 1000000);
      return best;
    };
    const double shift_ms = double(envelope(200, 300) - envelope(1, 100)) / 1e6;
    // 0 when the missed ticks were made up; 20 ms if they were skipped or the
    // schedule restarted after the stall.
    QVERIFY2(qAbs(shift_ms) < 1.0, qPrintable(QString::number(shift_ms)));
  }

  // A server without peers ticks for one second, then once a second, and
  // returns to millisecond ticks as soon as a tick reports a peer.
  void idleServerTicksOncePerSecond() {
    const QByteArray out = run_probe({"idle"}, 30000);
    QMap<int, qint64> at;
    QMap<int, int> idle;
    for (const QByteArray &line : out.split('\n')) {
      const QList<QByteArray> f = line.split(' ');
      if (f.size() == 3) {
        at[f[0].toInt()] = f[1].toLongLong();
        idle[f[0].toInt()] = f[2].toInt();
      }
    }
    QCOMPARE(at.size(), 1100);
    auto ms = [&](int from, int to) { return double(at[to] - at[from]) / 1e6; };

    QCOMPARE(idle[1], 1000);
    QCOMPARE(idle[1000], 1);
    QCOMPARE(idle[1001], 0);
    QVERIFY2(ms(1, 1001) < 1900, qPrintable(QString::number(ms(1, 1001))));  // no idle sleep yet
    QVERIFY2(ms(1001, 1002) >= 1000, qPrintable(QString::number(ms(1001, 1002))));
    QVERIFY2(ms(1002, 1003) >= 1000, qPrintable(QString::number(ms(1002, 1003))));
    QCOMPARE(idle[1004], 1000);  // tick 1003 reported a peer
    QVERIFY2(ms(1003, 1100) < 900, qPrintable(QString::number(ms(1003, 1100))));
  }

  void parallelRunRunsEveryIndexOnce_data() {
    QTest::addColumn<int>("threads");
    QTest::newRow("1") << 1;
    QTest::newRow("4") << 4;
    QTest::newRow("64") << 64;
  }
  void parallelRunRunsEveryIndexOnce() {
    QFETCH(int, threads);
    const QByteArray out = run_probe({"parallel", QString::number(threads)}, 30000);
    const QList<QByteArray> lines = out.split('\n');
    QVERIFY(lines.size() >= 4);
    const QList<QByteArray> counts = lines[0].trimmed().split(' ');
    QCOMPARE(counts.size(), threads);
    for (const QByteArray &c : counts) QCOMPARE(c.toInt(), 50 * 3);  // ticks * phases
    QCOMPARE(lines[1], QByteArray("threads ") + QByteArray::number(threads));
    QCOMPARE(lines[2], QByteArray("index0_on_tick 1"));
    QCOMPARE(lines[3], QByteArray("broken 0"));
  }
};

QTEST_GUILESS_MAIN(TestTimer)
#include "tst_timer.moc"
