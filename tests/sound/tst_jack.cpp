#include <unistd.h>

#include <QtTest>

#include "jack_server.h"
#include "sound/jack.h"

namespace {

QString serverName(const char *what) {
  return quavel_test_jack_name(QByteArray("jack-").append(what).constData());
}

QStringList connectionsOf(jack_client_t *probe, const char *port) {
  QStringList out;
  jack_port_t *p = jack_port_by_name(probe, port);
  if (p == nullptr) return {"<missing>"};
  if (const char **list = jack_port_get_all_connections(probe, p)) {
    for (int i = 0; list[i] != nullptr; i++) out << QString::fromLatin1(list[i]);
    jack_free(list);
  }
  return out;
}

}  // namespace

// The sound device against real JACK dummy servers, one per case.
class tst_jack : public QObject {
  Q_OBJECT

  void useServer(const quavel_test_jackd &server) {
    qputenv("JACK_DEFAULT_SERVER", server.name.toLocal8Bit());
  }

 private slots:
  void portsAndTypes() {
    quavel_test_jackd server;
    QVERIFY2(server.start(serverName("ports"), 48000), server.output().constData());
    useServer(server);
    QVERIFY(!quavel_sound_is_open());
    QCOMPARE(quavel_sound_init("quavel", false), false);
    QVERIFY(quavel_sound_is_open());

    jack_client_t *probe = server.open("probe");
    QVERIFY(probe != nullptr);
    const char **ports = jack_get_ports(probe, "^quavel:", nullptr, 0);
    QVERIFY(ports != nullptr);
    QStringList names;
    for (int i = 0; ports[i] != nullptr; i++) names << QString::fromLatin1(ports[i]);
    jack_free(ports);
    names.sort();
    QCOMPARE(names, (QStringList{"quavel:input_1", "quavel:input_2", "quavel:input_midi", "quavel:output_1",
                                 "quavel:output_2", "quavel:output_midi"}));

    struct {
      const char *name;
      const char *type;
      int flag;
    } expect[] = {
        {"quavel:input_1", "32 bit float mono audio", JackPortIsInput},
        {"quavel:input_2", "32 bit float mono audio", JackPortIsInput},
        {"quavel:output_1", "32 bit float mono audio", JackPortIsOutput},
        {"quavel:output_2", "32 bit float mono audio", JackPortIsOutput},
        {"quavel:input_midi", "8 bit raw midi", JackPortIsInput},
        {"quavel:output_midi", "8 bit raw midi", JackPortIsOutput},
    };
    for (const auto &e : expect) {
      jack_port_t *p = jack_port_by_name(probe, e.name);
      QVERIFY(p != nullptr);
      QCOMPARE(QString(jack_port_type(p)), QString(e.type));
      QVERIFY(jack_port_flags(p) & e.flag);
      QCOMPARE(connectionsOf(probe, e.name), QStringList());  // --jacknoconnect
    }

    quavel_sound_uninit();
    QVERIFY(!quavel_sound_is_open());
    QVERIFY(jack_port_by_name(probe, "quavel:input_1") == nullptr);
    quavel_sound_uninit();  // nothing open: nothing happens
    jack_client_close(probe);
  }

  void autoConnect_data() {
    QTest::addColumn<int>("capture");
    QTest::addColumn<int>("playback");
    QTest::addColumn<QStringList>("in1");
    QTest::addColumn<QStringList>("in2");
    QTest::addColumn<QStringList>("out1");
    QTest::addColumn<QStringList>("out2");
    QTest::newRow("two of each") << 2 << 2 << QStringList{"system:capture_1"}
                                 << QStringList{"system:capture_2"} << QStringList{"system:playback_1"}
                                 << QStringList{"system:playback_2"};
    QTest::newRow("one of each") << 1 << 1 << QStringList{"system:capture_1"}
                                 << QStringList{"system:capture_1"} << QStringList{"system:playback_1"}
                                 << QStringList{};
    QTest::newRow("more than two") << 4 << 3 << QStringList{"system:capture_1"}
                                   << QStringList{"system:capture_2"} << QStringList{"system:playback_1"}
                                   << QStringList{"system:playback_2"};
  }
  void autoConnect() {
    QFETCH(int, capture);
    QFETCH(int, playback);
    QFETCH(QStringList, in1);
    QFETCH(QStringList, in2);
    QFETCH(QStringList, out1);
    QFETCH(QStringList, out2);
    quavel_test_jackd server;
    static int row = 0;
    QVERIFY2(server.start(serverName("auto") + QString::number(row++), 48000, capture, playback),
             server.output().constData());
    useServer(server);
    QCOMPARE(quavel_sound_init("quavel", true), false);
    jack_client_t *probe = server.open("probe");
    QVERIFY(probe != nullptr);
    QCOMPARE(connectionsOf(probe, "quavel:input_1"), in1);
    QCOMPARE(connectionsOf(probe, "quavel:input_2"), in2);
    QCOMPARE(connectionsOf(probe, "quavel:output_1"), out1);
    QCOMPARE(connectionsOf(probe, "quavel:output_2"), out2);
    QCOMPARE(connectionsOf(probe, "quavel:input_midi"), QStringList());
    QCOMPARE(connectionsOf(probe, "quavel:output_midi"), QStringList());
    jack_client_close(probe);
    quavel_sound_uninit();
  }

  void otherRateRefused() {
    quavel_test_jackd server;
    QVERIFY2(server.start(serverName("44100"), 44100), server.output().constData());
    useServer(server);
    QCOMPARE(quavel_sound_init("quavel", true), true);
    QVERIFY(!quavel_sound_is_open());
    jack_client_t *probe = server.open("probe");
    QVERIFY(probe != nullptr);
    const char **ports = jack_get_ports(probe, "^quavel:", nullptr, 0);
    QVERIFY(ports == nullptr);
    QVERIFY(jack_port_by_name(probe, "quavel:input_1") == nullptr);
    jack_client_close(probe);
  }

  void noServerIsFailure() {
    qputenv("JACK_DEFAULT_SERVER", serverName("absent").toLocal8Bit());
    QCOMPARE(quavel_sound_init("quavel", true), true);
    QVERIFY(!quavel_sound_is_open());
  }

  void backendDescribesOneDevice() {
    quavel_sound_rescan();
    QCOMPARE(quavel_sound_max_devices(), 1);
    QCOMPARE(QString(quavel_sound_get_device_name(0)), QString("JACK"));
    QVERIFY(quavel_sound_is_input_device(0) && quavel_sound_is_output_device(0));
    QCOMPARE(quavel_sound_set_input_device(-1), 0);
    QCOMPARE(quavel_sound_set_output_device(0), 0);
    QCOMPARE(QString(quavel_sound_get_input_status()), QString("Default audio input device"));
    QCOMPARE(QString(quavel_sound_get_output_status()), QString("Default audio output device"));
    QCOMPARE(quavel_sound_max_input_channel(), 2);
    QCOMPARE(quavel_sound_max_output_channel(), 2);
    QCOMPARE(quavel_sound_set_input_channel(1, -1), 1);
    QCOMPARE(quavel_sound_set_output_channel(0, 1), 0);
    QCOMPARE(quavel_sound_toggle_buffer_samples(-1), -1);
  }
};

QTEST_GUILESS_MAIN(tst_jack)
#include "tst_jack.moc"
