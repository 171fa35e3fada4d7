// The real program started as a server, observed from outside through /proc
// and ss.

#include <signal.h>

#include <QtTest>

namespace {

// Pid of the process that has UDP `port` bound, or 0.
qint64 owner_of_udp_port(int port) {
  QProcess ss;
  ss.start("ss", {"-H", "-u", "-l", "-n", "-p"});
  ss.waitForFinished(10000);
  const QRegularExpression pid("pid=(\\d+),");
  for (const QString &line : QString::fromLocal8Bit(ss.readAllStandardOutput()).split('\n')) {
    const QStringList cols = line.simplified().split(' ');
    if (cols.size() < 4 || !cols[3].endsWith(QString(":%1").arg(port))) continue;
    const QRegularExpressionMatch m = pid.match(line);
    if (m.hasMatch()) return m.captured(1).toLongLong();
  }
  return 0;
}

int thread_count(qint64 pid) {
  return QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Waits until the server's threads have all started (the count stops rising).
int settled_thread_count(qint64 pid) {
  int last = -1;
  for (int i = 0; i < 100; i++) {
    const int now = thread_count(pid);
    if (now == last && now > 0) return now;
    last = now;
    QThread::msleep(100);
  }
  return last;
}

}  // namespace

class TestServerStart : public QObject {
  Q_OBJECT

 private slots:
  // --daemon: the starting process returns at once with status 0 and the
  // detached server runs from / with its standard streams on the null device.
  void daemonDetaches() {
    const int port = 30097;
    QProcess p;
    p.start(QUAVEL_BINARY, {"--server", "--daemon", "--no-multi-port", "--port", QString::number(port)});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);

    qint64 pid = 0;
    for (int i = 0; i < 100 && pid == 0; i++) {
      pid = owner_of_udp_port(port);
      if (pid == 0) QThread::msleep(50);
    }
    QVERIFY(pid > 0);
    const QString proc = QString("/proc/%1/").arg(pid);
    const QString cwd = QFileInfo(proc + "cwd").symLinkTarget();
    const QString out = QFileInfo(proc + "fd/1").symLinkTarget();
    kill(pid_t(pid), SIGKILL);
    QVERIFY(pid != p.processId());
    QCOMPARE(cwd, QString("/"));
    QCOMPARE(out, QString("/dev/null"));
  }

  // --ncpu N adds N - 1 worker threads beside the tick thread.
  void ncpuStartsWorkers() {
    QMap<int, int> threads;
    for (int ncpu : {1, 4}) {
      QProcess p;
      p.start(QUAVEL_BINARY,
              {"--server", "--no-multi-port", "--port", "30098", "--ncpu", QString::number(ncpu)});
      QVERIFY(p.waitForStarted(10000));
      threads[ncpu] = settled_thread_count(p.processId());
      p.kill();
      p.waitForFinished(5000);
    }
    QCOMPARE(threads[4] - threads[1], 3);
  }
};

QTEST_GUILESS_MAIN(TestServerStart)
#include "tst_server_start.moc"
