// The command line, run through the real parser in a child process (usage
// errors exit from inside it).

#include <QtTest>

#include "startup/options.h"

namespace {

// Read from the source tree through a path fixed at build time. An unreadable file gives an empty
// array.
QByteArray usage_fixture() {
  QFile f(QUAVEL_SOURCE_DIR "/tests/startup/usage.txt");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

struct Run {
  // Stays -1 when the program did not start, hung or crashed, which matches neither of the exit
  // codes expected below, 0 and 1.
  int code = -1;
  QByteArray out, err;
};

Run run(const QString &program, const QStringList &args) {
  QProcess p;
  p.start(program, args);
  Run r;
  // Also false when the program could not be started. In either case the result goes back with
  // empty output and code -1.
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  // exitCode() means something only after a normal exit, so a crash is mapped to -1.
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  return r;
}

}  // namespace

class TestOptions : public QObject {
  Q_OBJECT

 private slots:
  void usageTextIsExact_data() {
    QTest::addColumn<QString>("program");
    // The same check runs on the small probe and on the full program, so both must print the same
    // text.
    QTest::newRow("parser") << QString(OPTIONS_PROBE);
    QTest::newRow("program") << QString(QUAVEL_BINARY);
  }
  void usageTextIsExact() {
    QFETCH(QString, program);
    const QByteArray fixture = usage_fixture();
    // Checked first, so that a missing or cut fixture fails here and is not compared as if it were
    // the text.
    QCOMPARE(fixture.count('\n'), 23);
    QCOMPARE(QByteArray::fromStdString(quavel_usage_text()), fixture);

    // Asking for help is treated like a usage error: exit code 1, the text on standard error and
    // nothing on standard output.
    const Run r = run(program, {"--help"});
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err, fixture);
    QCOMPARE(r.out, QByteArray());
  }

  // Each row: the arguments and either the settings they give ("key=value"
  // lines the parser must report) or, when empty, a usage error.
  void options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expect");
    // The empty list that marks a row as a usage error.
    const QStringList usage;

    QTest::newRow("no options: client")
        << QStringList{}
        << QStringList{"max_peers=0", "port=22124", "cli_port=0", "jack_name=quavel", "jack_connect=1"};
    QTest::newRow("server alone has one slot") << QStringList{"--server"} << QStringList{"max_peers=1"};
    QTest::newRow("one dash works") << QStringList{"-server", "-peers", "3"} << QStringList{"max_peers=3"};
    // "--pe" is enough because --port, --password, --profile and --platform already differ from
    // --peers in the second letter.
    QTest::newRow("unambiguous prefix") << QStringList{"--serv", "--pe", "5"} << QStringList{"max_peers=5"};
    // Case matters for the letters: -P sets the peers and -p the port.
    QTest::newRow("short letters") << QStringList{"-s", "-P", "6", "-p", "30001"}
                                   << QStringList{"max_peers=6", "port=30001"};
    // Options are handled in order, and --peers is refused until --server has been seen.
    QTest::newRow("peers before server") << QStringList{"--peers", "4", "--server"} << usage;
    QTest::newRow("server then peers")
        << QStringList{"--server", "--peers", "4"} << QStringList{"max_peers=4"};
    // With the next two rows this pins the range at both ends: 1 to 256 slots.
    QTest::newRow("peers 0") << QStringList{"--server", "--peers", "0"} << usage;
    QTest::newRow("peers 256") << QStringList{"--server", "--peers", "256"} << QStringList{"max_peers=256"};
    QTest::newRow("peers 257") << QStringList{"--server", "--peers", "257"} << usage;
    // A repeated --server must not put the count back to its starting value of 1.
    QTest::newRow("second server keeps peers")
        << QStringList{"--server", "--peers", "9", "--server"} << QStringList{"max_peers=9"};

    QTest::newRow("httpd without port")
        << QStringList{"--httpd", "0.0.0.0"}
        << QStringList{"httpd_host=0.0.0.0", "httpd_port=80", "httpd_conns=1"};
    QTest::newRow("httpd with port") << QStringList{"--httpd", "host:8000"}
                                     << QStringList{"httpd_host=host", "httpd_port=8000", "httpd_conns=1"};
    // The same order rule as for peers: the connection count is refused until --httpd has been
    // given.
    QTest::newRow("httpd-conns before httpd")
        << QStringList{"--httpd-conns", "3", "--httpd", "host:8000"} << usage;
    QTest::newRow("httpd then httpd-conns")
        << QStringList{"--httpd", "host:8000", "--httpd-conns", "3"} << QStringList{"httpd_conns=3"};
    QTest::newRow("httpd-conns 0") << QStringList{"--httpd", "h", "--httpd-conns", "0"} << usage;
    QTest::newRow("httpd-conns negative") << QStringList{"--httpd", "h", "--httpd-conns", "-2"} << usage;

    QTest::newRow("port 0") << QStringList{"--port", "0"} << usage;
    QTest::newRow("port 65535") << QStringList{"--port", "65535"} << QStringList{"port=65535"};
    QTest::newRow("port 65536") << QStringList{"--port", "65536"} << usage;
    // Text without leading digits counts as 0 and is refused for that reason, while the next row
    // shows that anything after leading digits is dropped.
    QTest::newRow("port junk is 0") << QStringList{"--port", "abc"} << usage;
    QTest::newRow("port leading digits") << QStringList{"--port", "30001xyz"} << QStringList{"port=30001"};
    QTest::newRow("cli-port 0") << QStringList{"--cli-port", "0"} << usage;
    QTest::newRow("cli-port") << QStringList{"--cli-port", "30002"} << QStringList{"cli_port=30002"};

    // These rows sit on the edges of each range: the last accepted value, then the first refused
    // one.
    QTest::newRow("icon 13") << QStringList{"--icon", "13"} << QStringList{"icon=13"};
    QTest::newRow("icon 14") << QStringList{"--icon", "14"} << usage;
    QTest::newRow("uplink 8") << QStringList{"--audio-uplink-format", "8"} << QStringList{"uplink=8"};
    QTest::newRow("uplink 9") << QStringList{"--audio-uplink-format", "9"} << usage;
    QTest::newRow("downlink -1") << QStringList{"--audio-downlink-format", "-1"} << usage;
    QTest::newRow("ncpu 0") << QStringList{"--ncpu", "0"} << usage;
    QTest::newRow("ncpu 64") << QStringList{"--ncpu", "64"} << QStringList{"ncpu=64"};
    QTest::newRow("ncpu 65") << QStringList{"--ncpu", "65"} << usage;

    // One jitter step is 48 samples, so the default of 384 equals 8 steps. Results are held
    // between 192 and 768: an output jitter of 2 would be 96 and is raised to 192, and 40 would be
    // 1920 and is cut to 768.
    QTest::newRow("no jitter options")
        << QStringList{} << QStringList{"input_samples=384", "output_samples=384"};
    // The option keeps the 2 as given; the limit is applied only when it is converted to samples.
    QTest::newRow("output jitter 2") << QStringList{"--audio-output-jitter", "2"}
                                     << QStringList{"output_jitter=2", "output_samples=192"};
    QTest::newRow("output jitter 4") << QStringList{"--audio-output-jitter", "4"}
                                     << QStringList{"output_samples=192"};
    QTest::newRow("input jitter 5") << QStringList{"--audio-input-jitter", "5"}
                                    << QStringList{"input_samples=240"};
    QTest::newRow("output jitter 16")
        << QStringList{"--audio-output-jitter", "16"} << QStringList{"output_samples=768"};
    QTest::newRow("output jitter 40")
        << QStringList{"--audio-output-jitter", "40"} << QStringList{"output_samples=768"};
    // The largest int times 48 does not fit in an int, yet the result must still be the upper
    // limit and not a wrapped value.
    QTest::newRow("huge jitter") << QStringList{"--audio-input-jitter", "2147483647"}
                                 << QStringList{"input_samples=768"};
    QTest::newRow("input jitter -1") << QStringList{"--audio-input-jitter", "-1"} << usage;

    QTest::newRow("short I is meaningless") << QStringList{"-I", "5"} << usage;
    QTest::newRow("short b is meaningless") << QStringList{"-b", "x"} << usage;
    QTest::newRow("short f does not exist") << QStringList{"-f", "3"} << usage;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << usage;

    QTest::newRow("password xyz") << QStringList{"--password", "xyz"} << usage;
    // The number is read as hex with or without 0x, and the text is kept just as typed beside it.
    QTest::newRow("password 0x1f") << QStringList{"--password", "0x1f"}
                                   << QStringList{"password=1f", "password_text=0x1f"};
    // Sixteen hex digits fill all 64 bits. Upper case is accepted, though the probe prints lower
    // case.
    QTest::newRow("password 64 bits")
        << QStringList{"-K", "FFFFFFFFFFFFFFFF"} << QStringList{"password=ffffffffffffffff"};
    QTest::newRow("mixer password xyz") << QStringList{"--mixer-password", "xyz"} << usage;
    QTest::newRow("mixer password") << QStringList{"--mixer-password", "beef"}
                                    << QStringList{"mixer_password=beef"};

    QTest::newRow("profile 3") << QStringList{"--profile", "3"} << QStringList{"profile=3"};
    QTest::newRow("profile -1") << QStringList{"--profile", "-1"} << usage;
    QTest::newRow("jacknoconnect") << QStringList{"--jacknoconnect"} << QStringList{"jack_connect=0"};
    // Unlike --jacknoconnect, the letter J uses up the next argument. The -n after it shows that
    // parsing resumes at the right place.
    QTest::newRow("short J takes an argument")
        << QStringList{"-J", "x", "-n", "band"} << QStringList{"jack_connect=0", "jack_name=band"};
    QTest::newRow("client texts") << QStringList{"--nickname", "Ann", "--connect", "h:30003", "--daemon"}
                                  << QStringList{"nickname=Ann", "connect=h:30003", "daemon=1"};
    QTest::newRow("flags") << QStringList{"--no-multi-port", "--mute-peer-audio", "--welcome-msg-file",
                                          "w.txt"}
                           << QStringList{"no_multi_port=1", "mute_peer_audio=1", "welcome=w.txt"};
    // The trailing --server proves that the ignored option's value was skipped too and parsing
    // went on. The next row relies on the same check.
    QTest::newRow("platform is ignored")
        << QStringList{"--platform", "offscreen", "--server"} << QStringList{"max_peers=1"};
    QTest::newRow("desktop launcher option is ignored")
        << QStringList{"-NSDocumentRevisionsDebugMode", "YES", "--server"} << QStringList{"max_peers=1"};
    // An impossible priority is refused, reported, and parsing goes on.
    QTest::newRow("rtprio refused") << QStringList{"--rtprio", "1000", "--server"}
                                    << QStringList{"Cannot set realtime priority", "max_peers=1"};
  }
  void options() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, expect);
    const Run r = run(OPTIONS_PROBE, args);
    if (expect.isEmpty()) {
      QCOMPARE(r.code, 1);
      // Only the end is compared, because a message about the particular error may come before the
      // usage text.
      QVERIFY2(r.err.endsWith(usage_fixture()), r.err.constData());
      QCOMPARE(r.out, QByteArray());
      return;
    }
    QCOMPARE(r.code, 0);
    // Whole lines are matched, so max_peers=1 is not satisfied by max_peers=16. Each row names
    // only the lines it cares about, and the priority message must arrive on standard output to be
    // found here.
    const QList<QByteArray> lines = r.out.split('\n');
    for (const QString &e : expect)
      QVERIFY2(lines.contains(e.toUtf8()), qPrintable(e + " missing from:\n" + r.out));
  }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
