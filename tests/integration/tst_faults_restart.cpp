// A server restarted under its connected clients: a window client and a
// protocol client both lose the link when the new server does not know
// them; the window client, whose SERVER tab is not in view, says
// "DISCONNECTED" in a box; asked to connect again, both join the new server
// and meet there.
//
// The window client is this test program started again in a client role: the
// same start-up as the binary (options, then quavel_client_main with
// --connect and --jacknoconnect, offscreen, no JACK server: the "NO AUDIO"
// box is closed like any other) plus a probe that reports on standard output
// what the window shows and obeys "CONNECT" and "QUIT" on standard input.

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMetaType>
#include <QMutexLocker>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>

#include "gui/client_main.h"
#include "gui/client_window.h"
#include "gui/connect.h"
#include "peer/client_peer.h"
#include "protocol/protocol.h"
#include "server_process.h"
#include "startup/options.h"
#include "test_client.h"

namespace {

constexpr uint16_t SERVER_PORT = 37100;  // 37100..37114, both families
constexpr uint16_t CLIENT_PORT = 37150;  // the window client's first local port
constexpr int POLL_MS = 50;

bool client_role_on = false;

void say(const QByteArray &line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Inside the window client: watches the boxes, the link and the tabs.
class probe : public QObject {
 public:
  QTimer timer;
  QSocketNotifier commands{0, QSocketNotifier::Read};
  int self = -1;
  bool moved_away = false;

  probe() {
    QObject::connect(&timer, &QTimer::timeout, this, [this] { poll(); });
    timer.start(POLL_MS);
    QObject::connect(&commands, &QSocketNotifier::activated, this, [this] { command(); });
  }

  void poll() {
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
      QByteArray what = "BOX " + box->windowTitle().toUtf8();
      if (quavel_window != nullptr && quavel_window->connect != nullptr)
        what += quavel_window->connect->isVisible() ? " server-tab-shown" : " server-tab-hidden";
      say(what);
      box->button(QMessageBox::Ok)->click();
      return;
    }
    if (quavel_window == nullptr || quavel_client == nullptr) return;
    int now;
    {
      QMutexLocker locker(&quavel_client->lock);
      now = quavel_client->connected() ? quavel_client->self_index : -2;
    }
    if (now != self) {
      self = now;
      say(now >= 0 ? "SELF " + QByteArray::number(now) : now == -2 ? QByteArray("LINK DOWN") : QByteArray("LINK UP"));
      if (now >= 0 && !moved_away) {
        // Play on the mixer: the SERVER tab is out of sight when the link goes.
        quavel_window->handle_mixer();
        moved_away = true;
        say("TAB MIXER");
      }
    }
  }

  void command() {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof(buf) - 1);
    if (n <= 0) {
      commands.setEnabled(false);
      return;
    }
    buf[n] = 0;
    if (std::strstr(buf, "CONNECT") != nullptr) {
      quavel_window->handle_connect();
      quavel_window->connect->buttons.b_connect.click();
      say("CLICKED CONNECT");
    }
    if (std::strstr(buf, "QUIT") != nullptr) quavel_window->close();
  }
};

// Whether c was told of a participant with this name.
bool knows(const quavel_test_client &c, const QByteArray &name) {
  for (const QByteArray &m : c.find(QUAVEL_TYPE_FADER_NAME_REPLY)) {
    uint8_t mix, index;
    const uint8_t *bytes;
    size_t n;
    if (getFaderData(reinterpret_cast<const uint8_t *>(m.constData()), mix, index, bytes, n) &&
        QByteArray(reinterpret_cast<const char *>(bytes), int(n)).startsWith(name))
      return true;
  }
  return false;
}

void start_probe() {
  if (client_role_on) new probe;
}
Q_COREAPP_STARTUP_FUNCTION(start_probe)

// argv: self --fault-client <client options...>
int client_role(int argc, char **argv) {
  client_role_on = true;
  std::vector<char *> args{argv[0]};
  for (int i = 2; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  int n = int(args.size()) - 1;
  quavel_options opts;
  quavel_parse_options(n, args.data(), opts);
  qRegisterMetaType<uint8_t>("uint8_t");
  return quavel_client_main(n, args.data(), opts);
}

}  // namespace

class tst_faults_restart : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  QProcess window;
  QList<QByteArray> lines;  // the window client's reports so far

  // Keeps the protocol clients ticking for up to ms while collecting the
  // window client's lines, until done() holds.
  bool jam(std::vector<quavel_test_client *> clients, int ms, const std::function<bool()> &done) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (!clients.empty())
        quavel_test_client::run(clients, POLL_MS);
      else
        QThread::msleep(POLL_MS);
      window.waitForReadyRead(0);
      while (window.canReadLine()) lines.append(window.readLine().trimmed());
      if (done()) return true;
    }
    return false;
  }
  int count_after(const QByteArray &marker, const QByteArray &prefix) const {
    const int from = int(lines.indexOf(marker));
    int n = 0;
    for (int i = from < 0 ? int(lines.size()) : from; i < lines.size(); i++) n += lines[i].startsWith(prefix) ? 1 : 0;
    return n;
  }
  int count(const QByteArray &prefix) const {
    int n = 0;
    for (const QByteArray &l : lines) n += l.startsWith(prefix) ? 1 : 0;
    return n;
  }

 private slots:
  void clientsNoticeARestartedServerAndJoinItAgain() {
    QVERIFY(home.isValid());
    quavel_server_process server;
    QVERIFY(server.start(SERVER_PORT, 4));

    auto d = std::make_unique<quavel_test_client>();
    QVERIFY(d->open(AF_INET6, SERVER_PORT));
    d->set_tone(440, 0.1f);
    d->connect_to_server("dave");
    bool d_timed_out = false;
    QObject::connect(&d->output(), &quavel_output_packetizer::pendingTimeout, this, [&] { d_timed_out = true; });

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("JACK_DEFAULT_SERVER", QString("quavel-faults-none-%1").arg(QCoreApplication::applicationPid()));
    env.insert("JACK_NO_START_SERVER", "1");
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no credential service: nothing stored
    window.setProcessEnvironment(env);
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    window.start(QCoreApplication::applicationFilePath(),
                 {"--fault-client", "--connect", QString("127.0.0.1:%1").arg(SERVER_PORT), "--nickname", "carol",
                  "--jacknoconnect", "--port", QString::number(CLIENT_PORT)});
    QVERIFY(window.waitForStarted(5000));

    QVERIFY2(jam({d.get()}, 20000, [&] { return count("TAB MIXER") > 0 && d->self_index() >= 0; }),
             lines.join(" / ").constData());
    // Both see each other on the first server.
    QVERIFY(jam({d.get()}, 5000, [&] { return knows(*d, "carol"); }));

    // The server goes and a new one takes its ports; it knows no one.
    server.stop();
    QVERIFY(server.start(SERVER_PORT, 4));
    QElapsedTimer since;
    since.start();
    QVERIFY2(jam({d.get()}, 15000, [&] { return d_timed_out && count("BOX DISCONNECTED") > 0 && count_after("TAB MIXER", "LINK DOWN") > 0; }),
             lines.join(" / ").constData());
    qInfo("link lost after %lld ms: %s", qlonglong(since.elapsed()), lines.join(" / ").constData());
    QVERIFY(count("BOX DISCONNECTED server-tab-hidden") == 1);
    QCOMPARE(count_after("TAB MIXER", "LINK DOWN"), 1);

    // Asked to connect again, both join the new server and meet there.
    auto d2 = std::make_unique<quavel_test_client>();
    QVERIFY(d2->open(AF_INET6, SERVER_PORT));
    d2->connect_to_server("dave");
    const int selves = count("SELF ");
    window.write("CONNECT\n");
    QVERIFY2(jam({d2.get()}, 15000,
                 [&] { return count("SELF ") > selves && d2->self_index() >= 0 && knows(*d2, "carol"); }),
             lines.join(" / ").constData());
    QCOMPARE(count("BOX DISCONNECTED"), 1);

    window.write("QUIT\n");
    if (!window.waitForFinished(10000)) window.kill();
    window.waitForFinished(3000);
  }

  void cleanupTestCase() {
    if (window.state() != QProcess::NotRunning) {
      window.kill();
      window.waitForFinished(3000);
    }
  }
};

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--fault-client") == 0) return client_role(argc, argv);
  QCoreApplication app(argc, argv);
  tst_faults_restart test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_faults_restart.moc"
