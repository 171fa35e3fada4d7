#pragma once
// A private JACK server for one test: `jackd -n <name> -d dummy`, started and
// stopped by the test itself, so parallel tests never share one.

#include <jack/jack.h>

#include <QCoreApplication>
#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QThread>

// Server names are unique per test and per build tree but the same from run to
// run, so a server that once died uncleanly has its registry entry reclaimed by
// the next run instead of filling JACK's few server slots for good.
inline QString quavel_test_jack_name(const char *what) {
  const QByteArray tree = QByteArray(QUAVEL_BINARY);
  return QString("quavel-%1-%2").arg(what).arg(qHash(tree) & 0xffffff, 6, 16, QChar('0'));
}

class quavel_test_jackd {
 public:
  QString name;

  ~quavel_test_jackd() { stop(); }

  // Starts the server and waits until a client can reach it.
  bool start(const QString &server_name, int rate, int capture = 2, int playback = 2, int period = 64) {
    name = server_name;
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
