// Two clients and a server, each a process of its own, on a private dummy JACK
// server.
//
// audioFromOneClientReachesTheOther runs three `quavel` binaries and listens
// through JACK: a tone played into A's input must come out of B's output.
//
// namesAndChatThroughTheWindows looks at the windows. A client's widgets can
// only be seen from inside its process, and the product has no hook that
// exports them, so each client here is this test program started again in a
// client role: it runs the same start-up as the binary (option parsing, then
// quavel_client_main with --connect, --nickname, --jacknoconnect) and a probe
// that the application object starts, which watches the window, types into it
// like a user and reports on standard output what it sees.

#include <jack/jack.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaType>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "gui/chat.h"
#include "gui/client_main.h"
#include "gui/client_window.h"
#include "gui/config.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "gui/recording.h"
#include "jack_server.h"
#include "startup/options.h"

#define SERVER_PORT_AUDIO 36500
#define SERVER_PORT_WINDOWS 36600
#define TONE_HZ 1000.0
#define RATE 48000

// ---------------------------------------------------------------------------
// Client role: the probe inside a client process.

static QString probe_me;    // own nickname
static QString probe_peer;  // the other client's nickname
static bool probe_types = false;

// With QUAVEL_PROBE_SHOTS set to a folder the probe also uses every panel
// once and saves a picture of each tab there (scripts/screenshots_panels.sh).
class Probe : public QObject {
 public:
  QTimer timer;
  bool saw_peer = false, sent = false, saw_chat = false, shooting = false;
  QString shots = QString::fromLocal8Bit(qgetenv("QUAVEL_PROBE_SHOTS"));
  Probe() {
    QObject::connect(&timer, &QTimer::timeout, this, [this] { poll(); });
    timer.start(100);
  }
  static void say(const QString &s) {
    std::printf("%s\n", qPrintable(s));
    std::fflush(stdout);
  }
  void poll() {
    if (quavel_window == nullptr) return;
    // A message box is reported and answered like a user would.
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
      say(QStringLiteral("BOX ") + box->windowTitle() + QLatin1Char('|') +
          box->text().replace(QLatin1Char('\n'), QLatin1Char('~')));
      box->done(QMessageBox::Ok);
    }
    QuavelMixer *m = quavel_window->mixer;
    if (!saw_peer) {
      for (QuavelStrip &s : m->peers) {
        if (!s.isHidden() && s.name.text() == probe_peer) {
          saw_peer = true;
          say(QStringLiteral("SEES ") + s.name.text());
        }
      }
    }
    if (saw_peer && probe_types && !sent) {
      sent = true;
      quavel_window->handle_chat();  // CHAT tab: the input line has the focus
      QLineEdit *line = quavel_window->chat->inputLine();
      QTest::keyClicks(line, QStringLiteral("hello from ") + probe_me);
      QTest::keyClick(line, Qt::Key_Return);
      say(QStringLiteral("SENT"));
    }
    const QString history = quavel_window->chat->box.history.toPlainText();
    if (!saw_chat && history.contains(QStringLiteral("hello from ") + probe_peer)) {
      saw_chat = true;
      say(QStringLiteral("CHAT ") + history.split(QLatin1Char('\n')).last());
    }
    if (!shots.isEmpty() && saw_peer && sent && saw_chat && !shooting) {
      shooting = true;
      useAndShoot();
    }
  }

  // A little session on every tab, then one picture per tab.
  void useAndShoot() {
    QuavelClient *w = quavel_window;
    QuavelChatLyrics &lyr = w->chat->lyrics;
    lyr.edit.setPlainText(
        QStringLiteral("Oh the river runs so deep tonight\nand the band plays on\n"
                       "we sing until the morning light\nthe last line of the song"));
    w->config->devices.setCollapsed(false);
    w->config->effects.setCollapsed(false);
    w->config->mixer.setCollapsed(false);
    w->config->lyrics.setCollapsed(false);
    w->connect->icon.setCollapsed(false);
    w->connect->password.setCollapsed(false);
    w->recording->record.b_start.click();
    int t = 0;
    for (int i = 0; i < 3; i++) QTimer::singleShot(t += 700, this, [&lyr] { lyr.b_send.click(); });
    QTimer::singleShot(t += 1200, this, [w] { w->recording->record.b_stop.click(); });
    QTimer::singleShot(t += 800, this, [w] {
      w->recording->refreshFileList();
      w->recording->files.updateSelection(0);
    });
    static const char *const names[8] = {"server", "mixer",  "lyrics", "chat",
                                         "file",   "config", "stats",  "help"};
    static const char *const tabs[8] = {"handle_connect",   "handle_mixer",  "handle_lyrics", "handle_chat",
                                        "handle_recording", "handle_config", "handle_stats",  "handle_help"};
    for (int i = 0; i < 8; i++) {
      QTimer::singleShot(t += 300, this, [w, i] { QMetaObject::invokeMethod(w, tabs[i]); });
      QTimer::singleShot(t += 1200, this, [this, w, i] {
        const QString file = shots + QStringLiteral("/panel_%1_%2.png").arg(i).arg(QLatin1String(names[i]));
        w->grab().save(file);
        say(QStringLiteral("SHOT ") + file);
      });
    }
    QTimer::singleShot(t += 300, this, [w] { w->close(); });
  }
};

static void start_probe() {
  if (!probe_me.isEmpty()) new Probe;
}
Q_COREAPP_STARTUP_FUNCTION(start_probe)

// argv: self --client-role <me> <peer> <types 0|1> <client options...>
static int client_role(int argc, char **argv) {
  probe_me = QString::fromLocal8Bit(argv[2]);
  probe_peer = QString::fromLocal8Bit(argv[3]);
  probe_types = argv[4][0] == '1';
  std::vector<char *> args{argv[0]};
  for (int i = 5; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  int n = int(args.size()) - 1;
  quavel_options opts;
  quavel_parse_options(n, args.data(), opts);
  qRegisterMetaType<uint8_t>("uint8_t");
  return quavel_client_main(n, args.data(), opts);
}

// ---------------------------------------------------------------------------
// Test side.

// Plays a tone into one port and measures what arrives on another: the total
// energy and the part of it at the tone's frequency, found block by block so
// that the receiving side's time-stretching does not blur it.
struct Listener {
  static constexpr int BLOCK = 1200;  // 25 whole periods of the tone
  jack_port_t *out = nullptr, *in = nullptr;
  std::atomic<bool> playing{false};
  std::atomic<bool> reset{false};
  double phase = 0;
  // JACK thread only, read after a wait (a torn read costs one measurement).
  double total = 0, tone = 0, frames = 0;
  int loud_blocks = 0, clean_blocks = 0;  // blocks with sound; of them, the tone's
  double re = 0, im = 0, block_sq = 0, t = 0;
  int in_block = 0;

  static int process(jack_nframes_t n, void *arg) {
    auto *self = static_cast<Listener *>(arg);
    auto *o = static_cast<float *>(jack_port_get_buffer(self->out, n));
    auto *i = static_cast<const float *>(jack_port_get_buffer(self->in, n));
    const bool play = self->playing.load();
    if (self->reset.exchange(false)) {
      self->total = self->tone = self->frames = 0;
      self->loud_blocks = self->clean_blocks = 0;
    }
    const double w = 2 * M_PI * TONE_HZ / RATE;
    for (jack_nframes_t k = 0; k < n; k++) {
      o[k] = play ? float(0.5 * std::sin(self->phase)) : 0.0f;
      self->phase = std::fmod(self->phase + w, 2 * M_PI);
      const double x = i[k];
      self->t = std::fmod(self->t + w, 2 * M_PI);
      self->re += x * std::cos(self->t);
      self->im += x * std::sin(self->t);
      self->block_sq += x * x;
      if (++self->in_block == BLOCK) {
        const double block_tone = 2 * (self->re * self->re + self->im * self->im) / BLOCK;
        self->total += self->block_sq;
        self->tone += block_tone;
        if (self->block_sq / BLOCK > 0.05 * 0.05) {
          self->loud_blocks++;
          if (block_tone > 0.5 * self->block_sq) self->clean_blocks++;
        }
        self->re = self->im = self->block_sq = 0;
        self->in_block = 0;
        self->frames += BLOCK;
      }
    }
    return 0;
  }
  // Root mean square since the reset and the tone's share of the power.
  void measure(double &rms, double &tone_share) const {
    rms = frames > 0 ? std::sqrt(total / frames) : 0;
    tone_share = total > 0 ? tone / total : 0;
  }
  // Share of the blocks since the reset that carried the tone above all else.
  double clean_share() const { return frames > 0 ? clean_blocks * double(BLOCK) / frames : 0; }
};

class tst_panels_session : public QObject {
  Q_OBJECT
  QTemporaryDir home;

  QProcessEnvironment environment(const QString &jack, const QString &who) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString h = home.path() + QLatin1Char('/') + who;
    QDir().mkpath(h);
    env.insert(QStringLiteral("HOME"), h);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), h + QStringLiteral("/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("JACK_DEFAULT_SERVER"), jack);
    env.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));  // no credential service: nothing stored
    return env;
  }

  static void stop(QProcess &p) {
    p.terminate();
    if (!p.waitForFinished(5000)) p.kill();
    p.waitForFinished(2000);
  }

 private slots:
  void initTestCase() { QVERIFY(home.isValid()); }

  void noAudioWithoutJack() {
    QProcess a;
    QProcessEnvironment env =
        environment(QStringLiteral("quavel_panels_nobody_%1").arg(QCoreApplication::applicationPid()),
                    QStringLiteral("nojack"));
    a.setProcessEnvironment(env);
    a.start(QCoreApplication::applicationFilePath(),
            {"--client-role", "solo", "nobody", "0", "--nickname", "solo", "--port", "36690"});
    QVERIFY(a.waitForStarted(5000));
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && !out.contains("BOX ")) {
      a.waitForReadyRead(100);
      out += a.readAllStandardOutput();
    }
    QTest::qWait(300);
    out += a.readAllStandardOutput();
    QVERIFY2(out.contains(
                 "BOX NO AUDIO|Cannot connect to JACK server or ~sample rate is different from 48000Hz or "
                 "~latency is too high\n"),
             out.constData());
    QCOMPARE(out.count("BOX "), 1);
    stop(a);
  }

  void audioFromOneClientReachesTheOther() {
    quavel_test_jackd jack;
    const QString jack_name = quavel_test_jack_name("panels-audio");
    QVERIFY2(jack.start(jack_name, RATE), jack.output().constData());

    QProcess server, a, b;
    server.setProcessEnvironment(environment(jack_name, QStringLiteral("server")));
    server.start(QStringLiteral(QUAVEL_BINARY),
                 {"--server", "--peers", "4", "--port", QString::number(SERVER_PORT_AUDIO)});
    QVERIFY(server.waitForStarted(5000));
    const QString where = QStringLiteral("127.0.0.1:%1").arg(SERVER_PORT_AUDIO);
    a.setProcessEnvironment(environment(jack_name, QStringLiteral("a")));
    b.setProcessEnvironment(environment(jack_name, QStringLiteral("b")));
    a.start(QStringLiteral(QUAVEL_BINARY), {"--connect", where, "--nickname", "alice", "--jacknoconnect",
                                            "--jackname", "qa", "--port", "36530"});
    b.start(QStringLiteral(QUAVEL_BINARY), {"--connect", where, "--nickname", "bob", "--jacknoconnect",
                                            "--jackname", "qb", "--port", "36560"});
    QVERIFY(a.waitForStarted(5000));
    QVERIFY(b.waitForStarted(5000));

    // Closed before the processes and the server go, on every path.
    struct closer {
      jack_client_t *c;
      ~closer() {
        if (c != nullptr) jack_client_close(c);
      }
    } listener{jack.open("listener")};
    jack_client_t *c = listener.c;
    QVERIFY(c != nullptr);
    Listener l;
    l.out = jack_port_register(c, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    l.in = jack_port_register(c, "ear", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(c, Listener::process, &l);
    QVERIFY(jack_activate(c) == 0);
    // The clients' ports appear once their JACK clients are open.
    QTRY_VERIFY_WITH_TIMEOUT(
        jack_connect(c, "listener:tone", "qa:input_1") == 0 || jack_port_connected_to(l.out, "qa:input_1"),
        20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        jack_connect(c, "qb:output_1", "listener:ear") == 0 || jack_port_connected_to(l.in, "qb:output_1"),
        20000);

    // Silence first: nothing comes out of B while nobody plays.
    QTest::qWait(2000);
    l.reset = true;
    QTest::qWait(1000);
    double rms = 0, share = 0;
    l.measure(rms, share);
    QVERIFY2(rms < 0.01, qPrintable(QString::number(rms)));

    // The tone must come through clean for a good part of a half second.
    // Over the whole of it, a machine busy with other work can blur it with
    // the clients' concealment of late audio and their time-stretching.
    l.playing = true;
    bool heard = false;
    double clean = 0;
    for (int i = 0; i < 40 && !heard; i++) {
      l.reset = true;
      QTest::qWait(500);
      l.measure(rms, share);
      clean = l.clean_share();
      heard = rms > 0.05 && clean > 0.25;
    }
    qInfo("B's output: rms %.3f, tone share %.3f, clean blocks %.2f", rms, share, clean);
    QVERIFY2(heard, qPrintable(QStringLiteral("rms %1, tone share %2, clean blocks %3").arg(rms).arg(share).arg(clean)));

    jack_deactivate(c);
    jack_client_close(c);  // while the clients still run: a close after them can hang
    listener.c = nullptr;
    stop(a);
    stop(b);
    stop(server);
  }

  void namesAndChatThroughTheWindows() {
    quavel_test_jackd jack;
    const QString jack_name = quavel_test_jack_name("panels-windows");
    QVERIFY2(jack.start(jack_name, RATE), jack.output().constData());
    QProcess server, a, b;
    server.setProcessEnvironment(environment(jack_name, QStringLiteral("server2")));
    server.start(QStringLiteral(QUAVEL_BINARY),
                 {"--server", "--peers", "4", "--port", QString::number(SERVER_PORT_WINDOWS)});
    QVERIFY(server.waitForStarted(5000));
    const QString where = QStringLiteral("127.0.0.1:%1").arg(SERVER_PORT_WINDOWS);
    const QString self = QCoreApplication::applicationFilePath();
    a.setProcessEnvironment(environment(jack_name, QStringLiteral("wa")));
    b.setProcessEnvironment(environment(jack_name, QStringLiteral("wb")));
    a.start(self, {"--client-role", "alice", "bob", "1", "--connect", where, "--nickname", "alice",
                   "--jacknoconnect", "--jackname", "wa", "--port", "36630"});
    b.start(self, {"--client-role", "bob", "alice", "0", "--connect", where, "--nickname", "bob",
                   "--jacknoconnect", "--jackname", "wb", "--port", "36660"});
    QVERIFY(a.waitForStarted(5000));
    QVERIFY(b.waitForStarted(5000));

    QByteArray out_a, out_b;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000 && !(out_a.contains("SENT") && out_b.contains("CHAT "))) {
      a.waitForReadyRead(100);
      b.waitForReadyRead(100);
      out_a += a.readAllStandardOutput();
      out_b += b.readAllStandardOutput();
    }
    const QByteArray both =
        "A: " + out_a + a.readAllStandardError() + "\nB: " + out_b + b.readAllStandardError();
    QVERIFY2(out_a.contains("SEES bob\n"), both.constData());
    QVERIFY2(out_b.contains("SEES alice\n"), both.constData());
    QVERIFY2(out_a.contains("SENT\n"), both.constData());
    QVERIFY2(out_b.contains("CHAT [alice]: hello from alice\n"), both.constData());
    QVERIFY2(!out_a.contains("BOX ") && !out_b.contains("BOX "), both.constData());  // nothing went wrong
    stop(a);
    stop(b);
    stop(server);
  }
};

int main(int argc, char **argv) {
  if (argc >= 5 && qstrcmp(argv[1], "--client-role") == 0) return client_role(argc, argv);
  QCoreApplication app(argc, argv);
  tst_panels_session t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_panels_session.moc"
