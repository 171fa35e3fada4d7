#pragma once
// A private JACK server for one test: `jackd -n <name> -d dummy`, started and
// stopped by the test itself, so parallel tests never share one.

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <cerrno>
#include <cstring>

// Server names are unique per test and per build tree but the same from run to
// run, so a server that once died uncleanly has its registry entry reclaimed by
// the next run instead of filling JACK's few server slots for good.
inline QString quavel_test_jack_name(const char *what) {
  const QByteArray tree = QByteArray(QUAVEL_BINARY);
  return QString("quavel-%1-%2").arg(what).arg(qHash(tree) & 0xffffff, 6, 16, QChar('0'));
}

// JACK keeps its servers in a shared registry of only eight entries and
// reclaims an entry whose server died uncleanly only when a server of the same
// name starts again. Entries of this project's test servers ("quavel-*") whose
// process is gone are freed here, under the registry's own lock, so that
// servers killed in earlier runs (any tree, any name) cannot fill it for good.
inline void quavel_test_jack_reclaim_registry() {
  // Layout of JACK's registry header: magic, protocol, type, size, header and
  // entry lengths, then eight {pid, name[257]} server entries.
  constexpr int SERVERS = 8, FIRST = 24, ENTRY = 264, NAME = 257;
  const int fd = ::open("/dev/shm/jack-shm-registry", O_RDWR);
  if (fd < 0) return;
  void *map = mmap(nullptr, FIRST + SERVERS * ENTRY, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  auto *base = static_cast<char *>(map);
  const int sem = semget(0x282929, 0, 0);  // the registry's lock
  sembuf op{0, -1, SEM_UNDO};
  const bool locked = sem >= 0 && semop(sem, &op, 1) == 0;
  if (locked && memcmp(base, "KCAJ", 4) == 0) {
    const QByteArray prefix = QByteArray("jack-") + QByteArray::number(getuid()) + ":quavel-";
    for (int i = 0; i < SERVERS; i++) {
      char *entry = base + FIRST + i * ENTRY;
      pid_t pid;
      memcpy(&pid, entry, sizeof pid);
      const QByteArray name(entry + 4, int(strnlen(entry + 4, NAME)));
      if (pid > 0 && name.startsWith(prefix) && kill(pid, 0) != 0 && errno == ESRCH) memset(entry, 0, ENTRY);
    }
  }
  if (locked) {
    op.sem_op = 1;
    semop(sem, &op, 1);
  }
  munmap(map, FIRST + SERVERS * ENTRY);
}

// A test server of this name left running by an earlier run that was killed
// (a test timed out, its jackd child lived on) would refuse the new one: stop it.
inline void quavel_test_jack_stop_stale(const QString &name) {
  const QStringList pids = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString &pid : pids) {
    bool number = false;
    const pid_t p = pid.toInt(&number);
    if (!number) continue;
    QFile f("/proc/" + pid + "/cmdline");
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> argv = f.readAll().split('\0');
    if (argv.isEmpty() || !argv[0].endsWith("jackd")) continue;
    const int n = int(argv.indexOf("-n"));
    if (n < 0 || n + 1 >= argv.size() || argv[n + 1] != name.toLocal8Bit()) continue;
    kill(p, SIGTERM);
    for (int i = 0; i < 100 && kill(p, 0) == 0 && QFile::exists("/proc/" + pid + "/cmdline"); i++)
      QThread::msleep(50);
    if (QFile::exists("/proc/" + pid + "/cmdline")) kill(p, SIGKILL);
  }
}

class quavel_test_jackd {
 public:
  QString name;

  ~quavel_test_jackd() { stop(); }

  // Starts the server and waits until a client can reach it.
  bool start(const QString &server_name, int rate, int capture = 2, int playback = 2, int period = 64) {
    name = server_name;
    quavel_test_jack_stop_stale(name);
    quavel_test_jack_reclaim_registry();
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    // A generous client time-out: on a machine busy with other tests a client
    // may answer the server late without being broken.
    proc_.start("jackd",
                {"-n", name, "-t", "5000", "-d", "dummy", "-r", QString::number(rate), "-p",
                 QString::number(period), "-C", QString::number(capture), "-P", QString::number(playback)});
    if (!proc_.waitForStarted(5000)) return false;
    for (int i = 0; i < 100; i++) {
      if (jack_client_t *c = open("probe")) {
        jack_client_close(c);
        return true;
      }
      if (proc_.state() != QProcess::Running) return false;
      QThread::msleep(100);
    }
    return false;
  }

  void stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    // A server killed outright leaves its entry in JACK's shared registry,
    // which has room for only a few servers: give it time to close cleanly.
    proc_.terminate();
    if (!proc_.waitForFinished(15000)) {
      proc_.kill();
      proc_.waitForFinished(2000);
    }
  }

  // A client of this server, or nullptr.
  jack_client_t *open(const char *client) {
    jack_status_t status;
    return jack_client_open(client, jack_options_t(JackNoStartServer | JackServerName), &status,
                            name.toLocal8Bit().constData());
  }

  QByteArray output() { return proc_.readAll(); }
  int exitCode() const { return proc_.exitCode(); }
  QProcess::ExitStatus exitStatus() const { return proc_.exitStatus(); }

 private:
  QProcess proc_;
};
