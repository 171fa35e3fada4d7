// The settings store: first-start defaults, one store per profile, stored
// values that the panels refuse or clamp, and the password, which lives in the
// desktop's credential storage and never in the settings file.

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "gui/config.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "panels_fixture.h"

// Where this test keeps the stores: a fresh folder for every test function.
static void use_config_folder(const QString &dir) {
  // QSettings works out its default folder once, so changing the variable later would not move it;
  // setPath does. The variable is set as well for code that reads it directly.
  qputenv("XDG_CONFIG_HOME", dir.toLocal8Bit());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
}

// QSettings with an organization name and an empty application name keeps its values on Unix in a
// file named after the organization, directly in the config folder.
static QString store_file(const QString &dir, const QString &name) {
  return dir + QLatin1Char('/') + name + QStringLiteral(".conf");
}

// Each test function, and each row of a data-driven one, gets a new settings folder and a new
// client window. A test then either sets widgets and saves, or writes raw values and loads, and
// compares the other side.
class tst_settings : public QObject {
  Q_OBJECT
  QTemporaryDir *dir = nullptr;

  // Also runs for the first test, when no client exists yet. References taken from quavel_window
  // before the call are dead afterwards and must be fetched again.
  void freshWindow() {
    panels_destroy_client();
    panels_make_client();
  }

 private slots:
  void init() {
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    // The folder is switched before the window is made, so nothing the new client does can reach
    // the previous test's store.
    use_config_folder(dir->path());
    quavel_profile = 0;
    freshWindow();
  }
  void cleanup() {
    // The profile is a global, and a test that fails halfway would otherwise leave its number to
    // the next one.
    quavel_profile = 0;
    delete dir;
    dir = nullptr;
  }
  // cleanup leaves the last window alive; it is destroyed here, while the QApplication in main
  // still exists.
  void cleanupTestCase() { panels_destroy_client(); }

  void firstStart() {
    QuavelClient &w = *quavel_window;
    w.loadSettings();
    QuavelConnect &c = *w.connect;
    QuavelConfig &cfg = *w.config;
    QCOMPARE(c.name.edit.text(), QString());
    QCOMPARE(c.password.edit.text(), QString());
    QCOMPARE(c.icon.selection, 0u);
    QCOMPARE(c.server.edit.text(), QStringLiteral("127.0.0.1:22124"));
    // The default server goes into the list as well as the field, and is selected there.
    QCOMPARE(c.server.list.toPlainText(), QStringLiteral("127.0.0.1:22124"));
    QCOMPARE(c.server.list.textCursor().selectedText(), QStringLiteral("127.0.0.1:22124"));
    QCOMPARE(int(cfg.effects.level), 0);
    QCOMPARE(int(cfg.uplink.index), 1);
    QCOMPARE(int(cfg.downlink.index), 1);
    QCOMPARE(cfg.mixer.spin.value(), 257);
    QCOMPARE(int(w.mixer->columns), 257);
    QCOMPARE(cfg.devices.input_jitter.value(), 8);
    QCOMPARE(cfg.devices.output_jitter.value(), 8);
    {
      QMutexLocker locker(&quavel_client->lock);
      // A control value of 8 is held by the client as 384, the figure that the last row of
      // storedValues also expects.
      QCOMPARE(int(quavel_client->local_audio[0].jitter), 384);
      QCOMPARE(int(quavel_client->in_audio[1].jitter), 384);
    }
    // Same order as the keys in profilesKeepTheirOwnStore: six device and channel numbers, where
    // -1 is the value without a store, then the buffer size.
    const int32_t devices[7] = {-1, -1, -1, -1, -1, -1, 96};
    for (int i = 0; i < 7; i++) QCOMPARE(w.restored_devices[i], devices[i]);
    // Loading writes nothing.
    QVERIFY(!QFile::exists(store_file(dir->path(), QStringLiteral("Quavel"))));
  }

  void profilesKeepTheirOwnStore() {
    // The number is appended to the store's name, so 2 gives Quavel2, while profile 0 uses plain
    // Quavel.
    quavel_profile = 2;
    QuavelClient &w = *quavel_window;
    // Stored with its spaces; the trimming seen on a connect does not touch the saved text.
    w.connect->name.edit.setText(QStringLiteral(" Zoe "));
    w.connect->icon.setSelection(7);
    // Setting the list selects its first line, which fills the server field: list first.
    w.connect->server.list.setPlainText(QStringLiteral("a:1\njam.example:4000"));
    w.connect->server.edit.setText(QStringLiteral("jam.example:4000"));
    w.config->effects.select(3);
    w.config->uplink.select(6);
    w.config->downlink.select(0);
    w.config->mixer.spin.setValue(3);
    w.config->devices.input_jitter.setValue(12);
    w.config->devices.output_jitter.setValue(5);
    w.saveSettings();
    QVERIFY(QFile::exists(store_file(dir->path(), QStringLiteral("Quavel2"))));
    QVERIFY(!QFile::exists(store_file(dir->path(), QStringLiteral("Quavel"))));

    // Opened with the same two names as the store, to check the keys themselves and not merely
    // that saving and loading agree.
    QSettings raw(QStringLiteral("Quavel2"), QString());
    QCOMPARE(raw.value(QStringLiteral("connect/username")).toString(), QStringLiteral(" Zoe "));
    // With JACK the device layer reports one device, channels 0 and 1, the system period.
    const char *keys[7] = {"input_device", "output_device", "input_left",    "output_left",
                           "input_right",  "output_right",  "buffer_samples"};
    const int values[7] = {0, 0, 0, 0, 1, 1, -1};
    for (int i = 0; i < 7; i++)
      QCOMPARE(raw.value(QStringLiteral("config/") + QLatin1String(keys[i])).toInt(), values[i]);

    // A new window starts from defaults, so the values below can only have come from the file.
    freshWindow();
    quavel_window->loadSettings();
    QuavelClient &v = *quavel_window;
    QCOMPARE(v.connect->name.edit.text(), QStringLiteral(" Zoe "));
    QCOMPARE(v.connect->icon.selection, 7u);
    QCOMPARE(v.connect->server.edit.text(), QStringLiteral("jam.example:4000"));
    QCOMPARE(v.connect->server.list.lines(), (QStringList{"a:1", "jam.example:4000"}));
    // The saved server is the second line, which shows that loading selects the server's own line
    // and does not stay on the first.
    QCOMPARE(v.connect->server.list.textCursor().selectedText(), QStringLiteral("jam.example:4000"));
    QCOMPARE(int(v.config->effects.level), 3);
    QCOMPARE(int(v.config->uplink.index), 6);
    QCOMPARE(int(v.config->downlink.index), 0);
    QCOMPARE(int(v.mixer->columns), 3);
    QCOMPARE(v.config->devices.input_jitter.value(), 12);
    QCOMPARE(v.config->devices.output_jitter.value(), 5);
    QCOMPARE(v.restored_devices[6], -1);

    // The default profile still starts from nothing.
    quavel_profile = 0;
    // The profile is changed before the new window loads, so the load looks for the plain store,
    // which was never written.
    freshWindow();
    quavel_window->loadSettings();
    QCOMPARE(quavel_window->connect->name.edit.text(), QString());
    QCOMPARE(quavel_window->connect->icon.selection, 0u);
  }

  // The third column names the place that storedValues reads back. An icon or format out of range
  // leaves the default, while column counts and jitter are moved to the nearest limit: 999 becomes
  // 257 and 2 becomes 4.
  void storedValues_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("expected");
    QTest::newRow("icon 14 ignored") << "connect/icon" << QVariant(14) << "icon" << 0;
    QTest::newRow("icon -1 ignored") << "connect/icon" << QVariant(-1) << "icon" << 0;
    QTest::newRow("icon 13") << "connect/icon" << QVariant(13) << "icon" << 13;
    QTest::newRow("mixer columns 1") << "config/mixer_cols" << QVariant(1) << "columns" << 1;
    QTest::newRow("mixer columns clamped") << "config/mixer_cols" << QVariant(999) << "columns" << 257;
    QTest::newRow("uplink 9 ignored") << "config/uplink_format" << QVariant(9) << "uplink" << 1;
    QTest::newRow("uplink 8") << "config/uplink_format" << QVariant(8) << "uplink" << 8;
    // Text that is not a number ends up as 0, which is also the default level.
    QTest::newRow("effects junk") << "config/effects_level" << QVariant(QStringLiteral("loud")) << "effects"
                                  << 0;
    QTest::newRow("jitter 2 becomes 4") << "config/input_jitter" << QVariant(2) << "input_jitter" << 4;
    QTest::newRow("jitter 8 applies") << "config/output_jitter" << QVariant(8) << "output_samples" << 384;
  }
  void storedValues() {
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, what);
    QFETCH(int, expected);
    {
      // The braces end this object before the load, and its destructor writes the value out.
      QSettings raw(QStringLiteral("Quavel"), QString());
      raw.setValue(key, value);
    }
    // Values before loading differ from every expectation.
    quavel_window->config->devices.output_jitter.setValue(12);
    quavel_window->loadSettings();
    QuavelClient &w = *quavel_window;
    // Matches no expectation, so a misspelled name in the third column fails instead of passing
    // unnoticed.
    int got = -12345;
    if (what == QLatin1String("icon"))
      got = int(w.connect->icon.selection);
    else if (what == QLatin1String("columns")) {
      got = int(w.mixer->columns);
      int row, col, rs, cs;
      w.mixer->grid.getItemPosition(w.mixer->grid.indexOf(&w.mixer->peers[0]), &row, &col, &rs, &cs);
      // The first peer strip takes cell 1 of the grid, counted from 0. With one column that is row
      // 1 / 1 = 1, with 257 columns it is row 1 / 257 = 0.
      QCOMPARE(row, 1 / got);
    } else if (what == QLatin1String("uplink"))
      got = w.config->uplink.index;
    else if (what == QLatin1String("effects"))
      got = w.config->effects.level;
    else if (what == QLatin1String("input_jitter"))
      got = w.config->devices.input_jitter.value();
    else if (what == QLatin1String("output_samples")) {
      QMutexLocker locker(&quavel_client->lock);
      got = quavel_client->in_audio[0].jitter;
    }
    QCOMPARE(got, expected);
  }

  // A stored server that is missing from a full list still fills the field, but it is not added
  // and no line is selected, the same rule that the full rows of serverList check.
  void fullListWithoutTheServer() {
    QStringList hundred;
    for (int i = 0; i < 100; i++) hundred << QStringLiteral("h%1:1").arg(i, 3, 10, QLatin1Char('0'));
    {
      QSettings raw(QStringLiteral("Quavel"), QString());
      raw.setValue(QStringLiteral("connect/list"), hundred.join(QLatin1Char('\n')));
      raw.setValue(QStringLiteral("connect/server"), QStringLiteral("zzz:1"));
    }
    quavel_window->loadSettings();
    QCOMPARE(quavel_window->connect->server.list.lines(), hundred);
    QCOMPARE(quavel_window->connect->server.list.textCursor().selectedText(), QString());
    QCOMPARE(quavel_window->connect->server.edit.text(), QStringLiteral("zzz:1"));
  }

  void passwordNeverInTheFile() {
    quavel_window->connect->password.edit.setText(QStringLiteral("c0ffee42"));
    quavel_window->saveSettings();
    QFile f(store_file(dir->path(), QStringLiteral("Quavel")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Shows that the save did write this group; without it, a missing password would prove
    // nothing.
    QVERIFY(bytes.contains("[connect]"));
    QVERIFY(!bytes.contains("c0ffee42"));
    // The key must be absent too, not just its value.
    QVERIFY(!bytes.contains("password"));
  }

  // Saving leaves the password out of the file, yet loading accepts one that was put there by
  // hand.
  void handWrittenPasswordIsRead() {
    {
      QSettings raw(QStringLiteral("Quavel"), QString());
      raw.setValue(QStringLiteral("connect/password"), QStringLiteral("beef"));
    }
    quavel_window->loadSettings();
    QCOMPARE(quavel_window->connect->password.edit.text(), QStringLiteral("beef"));
  }

  // Two runs of a client inside one desktop session with a real Secret Service:
  // the password typed in the first is offered by the second.
  void passwordOfferedNextRun() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (daemon.isEmpty() || session.isEmpty()) QSKIP("no gnome-keyring-daemon or dbus-run-session");
    QTemporaryDir home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Home, data, config and runtime folders all move into the temporary one, which keeps the
    // user's own keyring out of the test. The offscreen platform lets the two runs work without a
    // display.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The runs should talk to the bus that dbus-run-session starts, not to the one of the
    // surrounding desktop.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    p.setProcessEnvironment(env);
    // The argument after the script becomes $0 in sh -c, here the path of this test program, so
    // the script starts the program again twice. The load runs only if the save succeeded, and
    // exit code 77 means that the keyring did not start.
    const QString script = QStringLiteral(
        "printf unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77\n"
        "\"$0\" --keychain-save 5ec2e7 && \"$0\" --keychain-load\n");
    p.start(session, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                      QCoreApplication::applicationFilePath()});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    // Checked before the general exit code, so that a machine without a working keyring skips the
    // test instead of failing it.
    if (p.exitCode() == 77) QSKIP("the keyring daemon did not start");
    QVERIFY2(p.exitCode() == 0, err.constData());
    // The line end is part of the match, so a longer password that merely starts the same way does
    // not count.
    QVERIFY2(out.contains("offered=5ec2e7\n"), (out + err).constData());
    QVERIFY2(out.contains("file-clean=1\n"), (out + err).constData());
  }
};

// The two runs of passwordOfferedNextRun: one types and saves, the next loads.
static int keychain_run(int argc, char **argv) {
  // Widgets need an application object, and main has not made one when it calls this.
  QApplication app(argc, argv);
  panels_make_client();
  const QString conf = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  // Both runs get the same folder from the environment, so the second reads the store that the
  // first wrote.
  use_config_folder(conf);
  if (qstrcmp(argv[1], "--keychain-save") == 0) {
    quavel_window->connect->password.edit.setText(QString::fromLatin1(argv[2]));
    quavel_window->saveSettings();
    return 0;
  }
  quavel_window->loadSettings();
  QFile f(store_file(conf, QStringLiteral("Quavel")));
  // An unreadable file counts as not clean, so a save that wrote nothing cannot pass.
  const bool clean = f.open(QIODevice::ReadOnly) && !f.readAll().contains("5ec2e7");
  // passwordOfferedNextRun searches the output for these exact lines; the wording must change in
  // both places.
  std::printf("offered=%s\nfile-clean=%d\n", qPrintable(quavel_window->connect->password.edit.text()), clean);
  return 0;
}

// Written out instead of QTEST_MAIN because the two keychain options must be caught before
// QTest::qExec, which would reject them as unknown.
int main(int argc, char **argv) {
  if (argc >= 2 && (qstrcmp(argv[1], "--keychain-save") == 0 || qstrcmp(argv[1], "--keychain-load") == 0))
    return keychain_run(argc, argv);
  // Made before the test object and destroyed after it, since the tests create and delete widgets.
  QApplication app(argc, argv);
  tst_settings t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_settings.moc"
