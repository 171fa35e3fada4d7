/*
 * Opens the program's sound device on a real jackd with the dummy driver and checks the result
 * from outside, through separate JACK clients. A case that needs a server starts its own, puts
 * that server's name in JACK_DEFAULT_SERVER and only then opens the device, because
 * quavel_sound_init takes no server name. Ports and connections are read back through a probe
 * client, while feeder and listener push samples and MIDI through the device from JACK's own
 * threads and talk to the test through atomics. The variable and the device are shared by the
 * whole process, so the device has to be closed before its server stops.
 */
#include <jack/midiport.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <atomic>
#include <memory>

#include "core/quavel.h"
#include "jack_server.h"
#include "peer/client_peer.h"
#include "sound/jack.h"

namespace {

QString serverName(const char *what) {
  // "ports" becomes "quavel-jack-ports-" plus six hex digits for the build tree. The "quavel-"
  // start is what lets the registry clean-up recognise the entry later.
  return quavel_test_jack_name(QByteArray("jack-").append(what).constData());
}

// Lists the full names of the ports connected to the given one. An unconnected port gives an empty
// list, so a port that does not exist gives "<missing>" to keep the two apart. The names are
// copied before JACK's array is released with jack_free.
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

// Feeds constant levels and one MIDI message into the client's inputs.
struct feeder {
  // Set before the client is activated and not changed afterwards, so the callback reads them
  // without a lock.
  jack_port_t *left, *right, *midi;
  // Set by the test and cleared by the callback, so a return to false also tells the test that a
  // period has taken the request.
  std::atomic<bool> send_midi{false};
  static int process(jack_nframes_t n, void *arg) {
    auto *f = static_cast<feeder *>(arg);
    auto *l = static_cast<float *>(jack_port_get_buffer(f->left, n));
    auto *r = static_cast<float *>(jack_port_get_buffer(f->right, n));
    for (jack_nframes_t i = 0; i < n; i++) {
      // The channels differ in sign and size, so swapped or mixed ones would show. Both values are
      // exact in binary, which allows comparison for equality.
      l[i] = 0.25f;
      r[i] = -0.5f;
    }
    void *m = jack_port_get_buffer(f->midi, n);
    // A MIDI output buffer must be cleared in each period before anything is written, or old
    // events could be sent again.
    jack_midi_clear_buffer(m);
    // The exchange turns one request into one message, however many periods follow.
    if (f->send_midi.exchange(false)) {
      const jack_midi_data_t clock[1] = {0xf8};
      // The event sits at frame 3, which must be below n; the servers here run with periods of 64
      // frames.
      jack_midi_event_write(m, 3, clock, 1);
    }
    return 0;
  }
};

// Records the client's outputs: the last audio levels and the MIDI event times.
struct listener {
  jack_port_t *left, *right, *midi;
  std::atomic<float> last_left{0}, last_right{0};
  // Number of filled slots in the two arrays below. It is raised after a slot is written, so the
  // test may read any slot below it.
  std::atomic<int> events{0};
  jack_nframes_t times[16];
  uint8_t first_bytes[16];
  static int process(jack_nframes_t n, void *arg) {
    auto *t = static_cast<listener *>(arg);
    // The last sample of the period stands for the whole of it, as the feeder's level is constant.
    t->last_left = static_cast<float *>(jack_port_get_buffer(t->left, n))[n - 1];
    t->last_right = static_cast<float *>(jack_port_get_buffer(t->right, n))[n - 1];
    void *m = jack_port_get_buffer(t->midi, n);
    for (uint32_t i = 0; i < jack_midi_get_event_count(m); i++) {
      jack_midi_event_t e;
      // Only this callback changes events, so reading it here and storing k + 1 later loses
      // nothing. From 16 on, further events are dropped to stay inside the arrays.
      const int k = t->events;
      if (k < 16 && jack_midi_event_get(&e, m, i) == 0) {
        t->times[k] = e.time;
        t->first_bytes[k] = e.buffer[0];
        t->events = k + 1;
      }
    }
    return 0;
  }
};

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
    // The result is a failure flag: false means the device opened. The second argument turns off
    // automatic connection, so each port must be found unconnected below.
    QCOMPARE(quavel_sound_init("quavel", false), false);
    QVERIFY(quavel_sound_is_open());

    jack_client_t *probe = server.open("probe");
    QVERIFY(probe != nullptr);
    const char **ports = jack_get_ports(probe, "^quavel:", nullptr, 0);
    QVERIFY(ports != nullptr);
    QStringList names;
    for (int i = 0; ports[i] != nullptr; i++) names << QString::fromLatin1(ports[i]);
    jack_free(ports);
    // Sorted so that the comparison does not depend on the order in which JACK lists the ports.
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
      // The flags are a bit mask that may hold more than the direction, so one bit is tested.
      QVERIFY(jack_port_flags(p) & e.flag);
      QCOMPARE(connectionsOf(probe, e.name), QStringList());  // --jacknoconnect
    }

    quavel_sound_uninit();
    QVERIFY(!quavel_sound_is_open());
    // The probe is still attached to the server, so this shows that the client itself has gone and
    // not just the open flag.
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
    // With a single capture port both inputs share it, but with a single playback port the second
    // output stays unconnected and the two channels are not merged.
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
    // The function runs once per row and the static counter survives between runs, giving the
    // servers auto0, auto1 and auto2.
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
    // Automatic connection covers audio only, so the MIDI ports stay free even here.
    QCOMPARE(connectionsOf(probe, "quavel:input_midi"), QStringList());
    QCOMPARE(connectionsOf(probe, "quavel:output_midi"), QStringList());
    jack_client_close(probe);
    quavel_sound_uninit();
  }

  // The callback hands each period to the client peer and moves MIDI both ways.
  void processCallback() {
    quavel_test_jackd server;
    QVERIFY2(server.start(serverName("process"), 48000), server.output().constData());
    useServer(server);

    // quavel_midi_rings still points at this ring after the case returns, hence the static
    // storage.
    static quavel_midi_ring outgoing;
    outgoing.clear();
    quavel_midi_rings = &outgoing;
    auto peer = std::make_unique<quavel_client_peer>();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    {
      QMutexLocker l(&peer->lock);
      peer->address[0].fd = fd;  // connected, so the monitor is heard and MIDI goes out
      peer->balance[0] = 1;      // key 9: the local monitor only
      peer->balance[1] = 0;
    }

    feeder f;
    listener t;
    jack_client_t *fc = server.open("feeder");
    jack_client_t *tc = server.open("listener");
    // Whatever fails below, the clients leave before the server is stopped:
    // a server stopped under open clients may linger and be killed uncleanly.
    struct cleanup {
      // Declared after the peer, feeder, listener and server, so it is destroyed before them:
      // callbacks stop while the objects they use still exist, and the server goes last.
      jack_client_t *fc, *tc;
      int fd;
      ~cleanup() {
        quavel_sound_uninit();
        quavel_client = nullptr;
        if (fc != nullptr) jack_client_close(fc);
        if (tc != nullptr) jack_client_close(tc);
        ::close(fd);
      }
    } guard{fc, tc, fd};
    QVERIFY(fc != nullptr && tc != nullptr);
    f.left = jack_port_register(fc, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    f.right = jack_port_register(fc, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    f.midi = jack_port_register(fc, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    t.left = jack_port_register(tc, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    t.right = jack_port_register(tc, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    t.midi = jack_port_register(tc, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // Ports and callbacks are set before activation, since JACK may call process as soon as a
    // client is active.
    jack_set_process_callback(fc, feeder::process, &f);
    jack_set_process_callback(tc, listener::process, &t);
    QCOMPARE(jack_activate(fc), 0);
    QCOMPARE(jack_activate(tc), 0);

    quavel_client = peer.get();
    QCOMPARE(quavel_sound_init("quavel", false), false);
    // JACK connects only ports of active clients, so this has to wait until both the helpers and
    // the sound device are running. The source port comes first.
    QCOMPARE(jack_connect(fc, "feeder:left", "quavel:input_1"), 0);
    QCOMPARE(jack_connect(fc, "feeder:right", "quavel:input_2"), 0);
    QCOMPARE(jack_connect(fc, "feeder:midi", "quavel:input_midi"), 0);
    QCOMPARE(jack_connect(tc, "quavel:output_1", "listener:left"), 0);
    QCOMPARE(jack_connect(tc, "quavel:output_2", "listener:right"), 0);
    QCOMPARE(jack_connect(tc, "quavel:output_midi", "listener:midi"), 0);

    QTRY_COMPARE_WITH_TIMEOUT(t.last_left.load(), 0.25f, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(t.last_right.load(), -0.5f, 5000);

    // Five complete messages from the server, all due in the next period. On a
    // busy machine a period that overruns is not passed on, and its events
    // with it, so the batch is given again until one arrives.
    for (int attempt = 0; attempt < 10 && t.events < 5; attempt++) {
      {
        QMutexLocker l(&peer->lock);
        // Five note-on messages of three bytes each, with notes 60 to 64.
        const uint8_t notes[15] = {0x90, 60, 1, 0x90, 61, 2, 0x90, 62, 3, 0x90, 63, 4, 0x90, 64, 5};
        peer->midi_ring.put(notes, sizeof(notes));
      }
      QTest::qWait(500);
    }
    QVERIFY(t.events >= 5);
    // A repeated batch can only add events behind the first five, so these slots are the ones
    // checked.
    for (int i = 0; i < 5; i++) {
      QCOMPARE(t.times[i], jack_nframes_t(i));  // in arrival order, one frame apart
      QCOMPARE(t.first_bytes[i], uint8_t(0x90));
    }

    auto outgoingCount = [&] {
      QMutexLocker l(&peer->lock);
      return quavel_midi_rings[0].count;
    };
    for (int attempt = 0; attempt < 10 && outgoingCount() == 0; attempt++) {
      f.send_midi = true;
      QTest::qWait(500);
    }
    // The message is a single byte, so the byte count must be exactly 1.
    QCOMPARE(outgoingCount(), uint64_t(1));
    QCOMPARE(quavel_midi_rings[0].data[0], uint8_t(0xf8));

    {  // Without a server, MIDI from the instrument goes nowhere.
      QMutexLocker l(&peer->lock);
      // The descriptor is withdrawn and the ring emptied under one hold of the lock, so nothing
      // can slip in between. The guard has its own copy of fd and still closes the socket.
      peer->address[0].fd = -1;
      quavel_midi_rings[0].clear();
    }
    f.send_midi = true;
    QTRY_VERIFY_WITH_TIMEOUT(!f.send_midi.load(), 5000);
    // The feeder has written its event by now, but the device may not have handled it yet. A
    // period lasts 64 / 48000 s, about 1.3 ms, so 50 ms covers some 37 of them.
    QTest::qWait(50);
    QCOMPARE(outgoingCount(), uint64_t(0));
  }

  void otherRateRefused() {
    quavel_test_jackd server;
    QVERIFY2(server.start(serverName("44100"), 44100), server.output().constData());
    useServer(server);
    // Here true is the expected failure: the server runs at 44100 while the other cases use 48000.
    // The probe then checks that the refused attempt left no ports behind.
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
    // No server is started under this name. Setting it also replaces the name left in the
    // environment by an earlier case.
    qputenv("JACK_DEFAULT_SERVER", serverName("absent").toLocal8Bit());
    QCOMPARE(quavel_sound_init("quavel", true), true);
    QVERIFY(!quavel_sound_is_open());
  }

  // Needs no server, as the device list and channel counts are the same without one.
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
    // Both channel setters are expected to return their first argument, here 1 and then 0.
    QCOMPARE(quavel_sound_set_input_channel(1, -1), 1);
    QCOMPARE(quavel_sound_set_output_channel(0, 1), 0);
    QCOMPARE(quavel_sound_toggle_buffer_samples(-1), -1);
  }
};

QTEST_GUILESS_MAIN(tst_jack)
#include "tst_jack.moc"
