// The mixer in a session: a real server on loopback, this window's client
// engine on the real transport and tick, and a protocol client that joins,
// is mixed from our strip, and leaves.

#include <QApplication>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>

#include "core/quavel.h"
#include "gui/client_window.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "peer/client_peer.h"
#include "protocol/protocol.h"
#include "server_process.h"
#include "socket/transport.h"
#include "test_client.h"
#include "timer/timer.h"

#define SERVER_PORT 35300  // this test's loopback ports: 35300 and 35400 upwards
#define CLIENT_PORT 35400

// Drives one protocol client at the engine's pace on a thread of its own.
class player_thread {
 public:
  quavel_test_client client;
  std::atomic<bool> stop{false};
  std::unique_ptr<QThread> thread;

  void start() {
    thread.reset(QThread::create([this] {
      while (!stop) quavel_test_client::run({&client}, 50);
    }));
    thread->start();
  }
  void join() {
    stop = true;
    if (thread) thread->wait();
  }
  ~player_thread() { join(); }
};

class tst_mixer_session : public QObject {
  Q_OBJECT
  quavel_server_process server;
  QuavelClient *w = nullptr;

  QuavelStrip *strip_named(const QString &name) {
    for (QuavelStrip &s : w->mixer->peers)
      if (!s.isHidden() && s.name.text() == name) return &s;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    Q_INIT_RESOURCE(quavel);
    QVERIFY(server.start(SERVER_PORT, 8, {"--no-multi-port"}));
    quavel_midi_rings = new quavel_midi_ring[1];
    quavel_midi_rings[0].clear();
    quavel_client = new quavel_client_peer;
    w = quavel_window = new QuavelClient;
    w->resize(1000, 700);
    w->show();
    quavel_set_dispatcher(quavel_client_dispatch);
    quavel_socket_init(CLIENT_PORT);
    quavel_socket_wait_ready();
    quavel_timer_init(quavel_client_tick);

    QuavelConnect &c = *w->connect;
    c.name.setText("Robin");
    c.server.updateServer(QStringLiteral("127.0.0.1:%1").arg(SERVER_PORT));
    c.buttons.multi_port.setCurrentIndex(1);
    c.handle_connect();
    QVERIFY(quavel_client->connected());
  }

  void joinMixLeave();
  void closeWhileConnected();
};

void tst_mixer_session::joinMixLeave() {
  // Our own strip arrives first: the server names it and tells us which it is.
  QTRY_VERIFY_WITH_TIMEOUT(w->mixer->self_strip != nullptr, 10000);
  QTRY_COMPARE(w->mixer->self_strip->name.text(), QString("Robin"));

  QFile heart(":/icons/heart.svg");
  QVERIFY(heart.open(QIODevice::ReadOnly));
  auto ada = std::make_unique<player_thread>();
  QVERIFY(ada->client.open(AF_INET, SERVER_PORT));
  ada->client.set_tone(440, 0.5f, 440, 0.5f);
  ada->client.connect_to_server("Ada", 0, 4, false, heart.readAll());
  w->handle_chat();
  ada->start();

  QTRY_VERIFY_WITH_TIMEOUT(strip_named("Ada") != nullptr, 10000);
  QuavelStrip &s = *strip_named("Ada");
  QVERIFY(w->b_mixer.flash);  // she joined while another tab was shown
  QTRY_VERIFY(s.icon.svg.isValid());
  QTRY_VERIFY_WITH_TIMEOUT(s.fader.levels[0] > 0.5f, 10000);  // a 0.5 peak reads about 0.88

  // Turn her down in our mix; the server confirms it to her as her local gain.
  w->b_mixer.click();
  s.fader.setValue(0.25f);
  QCOMPARE(s.header.text(), QString("%1 G").arg(s.description));
  QTest::qWait(1500);
  ada->join();
  bool told = false;
  for (const QByteArray &m : ada->client.find(QUAVEL_TYPE_FADER_GAIN_REPLY)) {
    uint8_t mix, index;
    float v[QUAVEL_MAX_PKT];
    size_t n = 0;
    if (getFaderValue(reinterpret_cast<const uint8_t *>(m.constData()), mix, index, v, n) && n == 1 &&
        index == s.strip_index && qAbs(v[0] - 0.25f) < 0.001f)
      told = true;
  }
  for (const QByteArray &m : ada->client.find(QUAVEL_TYPE_LOCAL_GAIN_REPLY)) {
    uint8_t mix, index;
    float v[QUAVEL_MAX_PKT];
    size_t n = 0;
    if (getFaderValue(reinterpret_cast<const uint8_t *>(m.constData()), mix, index, v, n) && n >= 1 &&
        qAbs(v[0] - 0.25f) < 0.001f)
      told = true;
  }
  QVERIFY(told);

  // She goes quiet; the server frees her slot and the strip goes away.
  w->handle_help();
  QTRY_VERIFY_WITH_TIMEOUT(s.isHidden(), 15000);
  QVERIFY(s.name.text().isEmpty());
  QCOMPARE(s.fader.value, 1.0f);
  QVERIFY(w->b_mixer.flash);
}

void tst_mixer_session::closeWhileConnected() {
  QVERIFY(quavel_client->connected());
  QVERIFY(w->mixer->self_strip != nullptr);
  w->handle_stats();
  bool box = false;
  QTimer watch;
  connect(&watch, &QTimer::timeout, this, [&] {
    if (QWidget *m = QApplication::activeModalWidget()) {
      box = true;
      m->close();
    }
  });
  watch.start(10);
  w->close();
  QTest::qWait(300);
  QVERIFY(!box);  // the SERVER tab was made current first, so no "disconnected" box
  QCOMPARE(w->stack.currentWidget(), static_cast<QWidget *>(w->connect));
  QVERIFY(!quavel_client->connected());
  QVERIFY(w->mixer->self_strip == nullptr);
  for (const QuavelStrip &p : w->mixer->peers) QVERIFY(p.isHidden());
  QCOMPARE(w->mixer->local.name.text(), QString("Robin"));  // the local strip keeps its settings
}

QTEST_MAIN(tst_mixer_session)
#include "tst_mixer_session.moc"
