#pragma once
// A private JACK server for one test: `jackd -n <name> -d dummy`, started and
// stopped by the test itself, so parallel tests never share one.

#include <jack/jack.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QThread>

class quavel_test_jackd {
 public:
  QString name;

  ~quavel_test_jackd() { stop(); }

  // Starts the server and waits until a client can reach it.
  bool start(const QString &server_name, int rate, int capture = 2, int playback = 2, int period = 64) {
    name = server_name;
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.start("jackd",
                {"-n", name, "-d", "dummy", "-r", QString::number(rate), "-p", QString::number(period), "-C",
                 QString::number(capture), "-P", QString::number(playback)});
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
    proc_.terminate();
    if (!proc_.waitForFinished(5000)) {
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

 private:
  QProcess proc_;
};
