// The CONFIG tab: format choices and what they send, the digit keys, the
// jitter spin boxes, the buffer-size button, the effect preview and the
// mixer columns.

#include <QtTest>

#include "gui/config.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "panels_fixture.h"
#include "socket/transport.h"

#define TEST_LOCAL_PORT 36300
#define TEST_SERVER_PORT 36350

// A device layer that takes any period, as a sound card backend would.
namespace fake {
// Shared by toggle() and the test, which reads it to see what the panel asked for; -1 stands for
// no period set yet.
int period = -1;
void rescan() {}
int max_devices() { return 2; }
const char *name(int i) { return i == 0 ? "Card A" : "Card B"; }
bool yes(int) { return true; }
bool first_only(int i) { return i == 0; }
int device(int) { return 0; }
const char *status() { return "fake"; }
int channels() { return 4; }
// Returns the side itself, so side 1 gives channel index 1, which the panel is expected to show as
// 2.
int channel(int side, int) { return side; }
// A positive argument sets the period; zero or less only asks for it. Either way the current value
// comes back.
int toggle(int samples) {
  if (samples > 0) period = samples;
  return period;
}
// Filled by position, so the order has to match the struct. Several entries have the same
// signature, and swapping those would still compile.
const quavel_sound_backend backend = {rescan, max_devices, name,     first_only, yes,     device,  device,
                                      status, status,      channels, channels,   channel, channel, toggle};
}  // namespace fake

class tst_config : public QObject {
  Q_OBJECT
  QuavelConfig *cfg = nullptr;

  // Does nothing if the state already matches, and then leaves the queue as it is. After a real
  // change the queue is emptied, so that the messages of the connect do not mix with those under
  // test.
  void setConnected(bool on) {
    QuavelConnect *c = quavel_window->connect;
    if (on == quavel_client->connected()) return;
    if (on) {
      c->name.edit.setText(QStringLiteral("erin"));
      c->server.edit.setText(QStringLiteral("127.0.0.1:%1").arg(TEST_SERVER_PORT));
      c->handle_connect();
      QVERIFY(quavel_client->connected());
    } else {
      quavel_window->handle_connect();  // on the SERVER tab a disconnect asks nothing
      c->handle_disconnect();
    }
    panels_clear_queue();
  }

 private slots:
  void initTestCase() {
    panels_make_client();
    quavel_set_dispatcher(quavel_client_dispatch);
    quavel_socket_init(TEST_LOCAL_PORT);
    quavel_socket_wait_ready();
    cfg = quavel_window->config;
    quavel_window->show();
  }

  // The byte arrays need their explicit length of 8, because the zeros inside would otherwise end
  // the string early. Their 0x3e is 62, the same value the disabled uplink row expects in
  // send_format.
  void formatChoice_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("downlink");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("queued");
    QTest::addColumn<int>("send_format");  // -1: unchanged
    QTest::newRow("down, connected") << true << true << 6 << "Downlink audio format :: 2CH@16Bit"
                                     << QByteArray("\x02\x40\0\0\x04\0\0\0", 8) << -1;
    QTest::newRow("down disabled, connected") << true << true << 0 << "Downlink audio format :: DISABLE"
                                              << QByteArray("\x02\x40\0\0\x3e\0\0\0", 8) << -1;
    QTest::newRow("down, not connected")
        << false << true << 8 << "Downlink audio format :: 2CH@32Bit" << QByteArray() << -1;
    QTest::newRow("up, connected") << true << false << 4 << "Uplink audio format :: 1CH@32Bit" << QByteArray()
                                   << 7;
    QTest::newRow("up disabled, connected")
        << true << false << 0 << "Uplink audio format :: DISABLE" << QByteArray() << 62;
  }
  // The two directions act differently: a downlink choice is sent to the server when connected,
  // while an uplink choice only changes the client's own send_format.
  void formatChoice() {
    QFETCH(bool, connected);
    QFETCH(bool, downlink);
    QFETCH(int, index);
    QFETCH(QString, title);
    QFETCH(QByteArray, queued);
    QFETCH(int, send_format);
    // No row picks index 1, so the press that follows is a real change each time.
    cfg->uplink.select(1);
    cfg->downlink.select(1);
    setConnected(connected);
    // Taken after the preparation, so that only an effect of the press itself can make the value
    // differ.
    const int before = quavel_client->send_format;
    QuavelConfigFormat &group = downlink ? cfg->downlink : cfg->uplink;
    QSignalSpy spy(&group, SIGNAL(valueChanged()));
    QTest::mousePress(&group.buttons[index], Qt::LeftButton);
    QTest::mouseRelease(&group.buttons[index], Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(group.header.text(), title);
    // Exactly one button may stay latched, which also proves that the earlier one was released.
    for (int i = 0; i < QUAVEL_FORMATS; i++) QCOMPARE(group.buttons[i].latched, i == index);
    const QList<QByteArray> q = panels_queue();
    if (queued.isEmpty())
      QVERIFY(q.isEmpty());
    else
      QCOMPARE(q, QList<QByteArray>{queued});
    QCOMPARE(int(quavel_client->send_format), send_format < 0 ? before : send_format);

    // The button already chosen changes nothing.
    QTest::mousePress(&group.buttons[index], Qt::LeftButton);
    QTest::mouseRelease(&group.buttons[index], Qt::LeftButton);
    // A second press on the same button must neither signal again nor queue another message.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(panels_queue().size(), q.size());
    setConnected(false);
  }

  // Odd digits pick mono and even ones stereo, while the panel lists the mono formats first. Digit
  // 3 therefore maps to (3 + 1) / 2 = 2 and digit 4 to 4 / 2 + 4 = 6.
  void digitKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("index");
    QTest::newRow("0 disables") << int(Qt::Key_0) << 0;
    QTest::newRow("1 mono 8") << int(Qt::Key_1) << 1;
    QTest::newRow("2 stereo 8") << int(Qt::Key_2) << 5;
    QTest::newRow("3 mono 16") << int(Qt::Key_3) << 2;
    QTest::newRow("4 stereo 16") << int(Qt::Key_4) << 6;
    QTest::newRow("7 mono 32") << int(Qt::Key_7) << 4;
    QTest::newRow("8 stereo 32") << int(Qt::Key_8) << 8;
  }
  void digitKeys() {
    QFETCH(int, key);
    QFETCH(int, index);
    cfg->uplink.select(1);
    // The downlink starts on a format other than the expected one, so the key has to change it in
    // every row.
    cfg->downlink.select(index == 1 ? 2 : 1);
    QTest::keyClick(cfg, Qt::Key(key));
    QCOMPARE(int(cfg->uplink.index), index);
    QCOMPARE(int(cfg->downlink.index), index);
    QTest::keyClick(cfg, Qt::Key_9);  // not a format: nothing changes
    QCOMPARE(int(cfg->uplink.index), index);
  }

  // Values outside 4..16 ms are pulled to the nearer end. The sample count is 48 per millisecond,
  // so 5 ms give 240 and 16 ms give 768.
  void jitter_data() {
    QTest::addColumn<bool>("output");
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("samples");
    QTest::newRow("in 2 -> 4") << false << 2 << 4 << 192;
    QTest::newRow("in 20 -> 16") << false << 20 << 16 << 768;
    QTest::newRow("in 10") << false << 10 << 10 << 480;
    QTest::newRow("in 0 -> 4") << false << 0 << 4 << 192;
    QTest::newRow("out 2 -> 4") << true << 2 << 4 << 192;
    QTest::newRow("out 17 -> 16") << true << 17 << 16 << 768;
    QTest::newRow("out 16") << true << 16 << 16 << 768;
    QTest::newRow("out 5") << true << 5 << 5 << 240;
  }
  void jitter() {
    QFETCH(bool, output);
    QFETCH(int, ms);
    QFETCH(int, shown);
    QFETCH(int, samples);
    QSpinBox &spin = output ? cfg->devices.output_jitter : cfg->devices.input_jitter;
    // A spin box signals only a real change, so another value is set first. The row "out 16" would
    // otherwise find the box already at 16 from the row before.
    spin.setValue(ms == 8 ? 9 : 8);
    spin.setValue(ms);
    QCOMPARE(spin.value(), shown);
    QMutexLocker locker(&quavel_client->lock);
    // The output box governs the audio that comes in from the network, the input box the local
    // audio; both buffers of the pair have to follow.
    quavel_audio_buffer *b = output ? quavel_client->in_audio : quavel_client->local_audio;
    QCOMPARE(int(b[0].jitter), samples);
    QCOMPARE(int(b[1].jitter), samples);
  }

  void bufferToggle() {
    QuavelDeviceSelection &dev = cfg->devices;
    // Without a sound server the device layer reports the system default.
    dev.handle_toggle_buffer_samples(0);
    QCOMPARE(dev.buffer_label.text(), QStringLiteral("System default buffer size"));

    // Swapped in for this test only; the default device layer is put back at the end, because
    // later tests use the same panel.
    dev.backend = &fake::backend;
    fake::period = -1;
    // With no period set the first press gives 64, then the size grows in steps of 32 up to 128
    // and starts again at 32.
    const int expected[] = {64, 96, 128, 32, 64};
    for (int want : expected) {
      dev.b_toggle_buffer.click();
      QCOMPARE(fake::period, want);
      QCOMPARE(dev.buffer_label.text(), QStringLiteral("%1 samples").arg(want));
    }
    // A size outside that series is shown as it is, and the next press returns to 32.
    dev.handle_toggle_buffer_samples(100);
    QCOMPARE(dev.buffer_label.text(), QStringLiteral("100 samples"));
    dev.b_toggle_buffer.click();
    QCOMPARE(fake::period, 32);

    // The lists follow the device layer: device 1 cannot record.
    dev.refresh();
    QCOMPARE(dev.input_list.count(), 2);
    QCOMPARE(dev.input_list.item(1)->text(), QStringLiteral("Card B"));
    QVERIFY(!(dev.input_list.item(1)->flags() & Qt::ItemIsEnabled));
    QVERIFY(dev.output_list.item(1)->flags() & Qt::ItemIsEnabled);
    // The limit is the channel count that the fake device layer reports.
    QCOMPARE(dev.input_right.maximum(), 4);
    QCOMPARE(dev.input_right.value(), 2);
    dev.backend = &quavel_sound_default_backend;
  }

  void effectPreview_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<float>("volume");
    QTest::newRow("MEDIUM") << 2 << 0.125f;
    QTest::newRow("MAX") << 4 << 1.0f;
    QTest::newRow("OFF plays nothing") << 0 << 0.0f;
  }
  void effectPreview() {
    QFETCH(int, level);
    QFETCH(float, volume);
    // Starts from a level other than the wanted one, so that the click is a change.
    cfg->effects.select(level == 1 ? 3 : 1);
    {
      QMutexLocker locker(&quavel_client->lock);
      quavel_sound_effect &e = quavel_client->effects[1];
      if (e.len == 0) QSKIP("the new-user sound is not compiled in");
      // Leaves the sound finished and silent, so that a restart and a new volume both show. The
      // lock is released at the end of this block, before the click.
      e.pos = e.len;
      e.volume = 0;
    }
    cfg->effects.buttons[level].click();
    QCOMPARE(int(cfg->effects.level), level);
    QCOMPARE(cfg->effectsVolume(), volume);
    QMutexLocker locker(&quavel_client->lock);
    const quavel_sound_effect &e = quavel_client->effects[1];
    // Position 0 means the preview was started. With OFF it must stay at the end, where the test
    // put it.
    QCOMPARE(e.pos == 0, volume > 0);
    QCOMPARE(e.volume, volume);
  }

  void mixerColumns_data() {
    QTest::addColumn<int>("columns");
    QTest::newRow("one per row") << 1;
    QTest::newRow("four") << 4;
    QTest::newRow("one row") << 257;
  }
  void mixerColumns() {
    QFETCH(int, columns);
    // Another column count comes first, so that the wanted one makes the grid lay itself out anew.
    cfg->mixer.spin.setValue(columns == 4 ? 5 : 4);
    cfg->mixer.spin.setValue(columns);
    QuavelMixer *m = quavel_window->mixer;
    QCOMPARE(int(m->columns), columns);
    // Peer i sits in cell i + 1, as the first cell is not a peer's. With four columns, peer 2 is
    // in row 0, column 3, and peer 255 in row 64, column 0; with 257 columns peer 255 still fits
    // in row 0.
    for (int i : {0, 1, 2, 254, 255}) {
      int row, col, rs, cs;
      m->grid.getItemPosition(m->grid.indexOf(&m->peers[i]), &row, &col, &rs, &cs);
      QCOMPARE(row, (i + 1) / columns);
      QCOMPARE(col, (i + 1) % columns);
    }
  }
};

QTEST_MAIN(tst_config)
#include "tst_config.moc"
