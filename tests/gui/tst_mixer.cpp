// The mixer panel: strip titles, meters, the keyboard, the grid, and the
// requests that leave for the server, read back from the client peer's queue.

#include <QApplication>
#include <QMouseEvent>
#include <QtTest>
#include <memory>

#include "gui/mixer.h"
#include "gui_fixture.h"

// Tests the mixer panel and its slider without the main window. One fixture peer serves the whole
// run, while init() empties its queue and builds a new mixer before each test row that needs one.
// User actions are followed from the widget into the peer's queue, where the fixture copies a
// request out by type and the protocol functions decode it. The server's side is played by calling
// the mixer's handlers directly, which must change the strips without queuing a reply. Painting is
// checked by rendering into an image and naming the hue of single pixels.
enum class Act { FaderDown20, PanRight, PanLeft, Mute, Solo, Inv, GainUp, GainDown, EqLowPass };
// Lets an Act travel through a test data column, which stores its values as QVariant.
Q_DECLARE_METATYPE(Act)

static QString hue_name(const QColor &c) {
  // Must come before the hue tests: a grey or white pixel has hue -1, which would otherwise count
  // as red.
  if (c.hsvSaturation() < 100 || c.value() < 60) return "none";
  const int h = c.hsvHue();
  // Red lies on both sides of hue 0. The gaps between the ranges fall through to "other", so a
  // borderline colour fails the comparison instead of passing as a neighbour.
  if (h < 20 || h > 340) return "red";
  if (h >= 40 && h <= 75) return "yellow";
  if (h >= 95 && h <= 145) return "green";
  return "other";
}

class tst_mixer : public QObject {
  Q_OBJECT
  std::unique_ptr<gui_client_fixture> client;
  // Lives for one test row; cleanup() destroys it while the peer still exists.
  std::unique_ptr<QuavelMixer> mixer;

  // Brings a peer strip into use the way the server does, with a name for mix 0. The handler is
  // given a heap string and this side keeps no pointer to it. Strip i is titled "Mix" followed by
  // i + 1.
  QuavelStrip &named(int i) {
    mixer->handle_fader_name(0, uint8_t(i), new QString(QStringLiteral("peer %1").arg(i)));
    return mixer->peers[i];
  }

 private slots:
  void initTestCase() {
    quavel_gui_resources();
    client = std::make_unique<gui_client_fixture>();
  }
  void init() {
    // mutedOnArrival sets this global, and it would otherwise carry over into the tests that
    // expect no automatic mute.
    quavel_mute_peer_audio = 0;
    client->clear();
    const QByteArray f = QTest::currentTestFunction();
    if (f != "meterValue" && f != "meterDots")  // the rest needs a fresh mixer
      mixer = std::make_unique<QuavelMixer>();
  }
  void cleanup() { mixer.reset(); }
  void cleanupTestCase() { client.reset(); }

  void meterValue_data();
  void meterValue();
  void meterDots_data();
  void meterDots();
  void faderDrag_data();
  void faderDrag();
  void stripTitle_data();
  void stripTitle();
  void gainLimits();
  void panLimits();
  void requests_data();
  void requests();
  void longEqualizerNotSent();
  void serverRepliesSendNothing();
  void balanceKeys_data();
  void balanceKeys();
  void localKeys();
  void ownStripKey();
  void mutedOnArrival();
  void columns();
  void disconnectResets();
};

// Expected points of the meter curve, which lifts quiet levels: 0.1 already reads 0.591. The sign
// is kept, so -0.5 gives the mirror image of 0.5.
void tst_mixer::meterValue_data() {
  QTest::addColumn<float>("level");
  QTest::addColumn<float>("meter");
  QTest::newRow("0") << 0.0f << 0.0f;
  QTest::newRow("1") << 1.0f << 1.0f;
  QTest::newRow("0.5") << 0.5f << 0.8757f;
  QTest::newRow("0.1") << 0.1f << 0.591f;
  QTest::newRow("0.01") << 0.01f << 0.2285f;
  QTest::newRow("0.001") << 0.001f << 0.041f;
  QTest::newRow("-0.5") << -0.5f << -0.8757f;
}

void tst_mixer::meterValue() {
  QFETCH(float, level);
  QFETCH(float, meter);
  // An absolute tolerance suits the rounded table and also works for the row at 0.
  QVERIFY2(qAbs(meter_value(level) - meter) < 0.0005f, qPrintable(QString::number(meter_value(level))));
}

void tst_mixer::meterDots_data() {
  QTest::addColumn<int>("height");
  QTest::addColumn<float>("report");
  QTest::addColumn<QStringList>("dots");  // lowest first
  const QString g = "green", y = "yellow", r = "red", n = "none";
  QTest::newRow("0.5 on 128") << 128 << 0.5f << QStringList{g, g, g, g, g, y, y, n};
  QTest::newRow("1.0 on 128") << 128 << 1.0f << QStringList{g, g, g, g, g, y, y, r};
  QTest::newRow("above 1 on 128") << 128 << 3.0f << QStringList{g, g, g, g, g, y, y, r};
  QTest::newRow("silence") << 128 << 0.0f << QStringList{n, n, n, n, n, n, n, n};
  QTest::newRow("1.0 on 256") << 256 << 1.0f << QStringList{g, g, g, g, g, g, g, g, g, g, y, y, y, y, r, r};
  QTest::newRow("1.0 on 32") << 32 << 1.0f << QStringList{y, r};
}

void tst_mixer::meterDots() {
  QFETCH(int, height);
  QFETCH(float, report);
  QFETCH(QStringList, dots);
  QuavelSlider s;
  s.resize(64, height);
  s.pan = -1;  // keeps the pan dot off both meter columns
  s.value = 1;
  s.setLevels(meter_value(report), meter_value(report));
  QImage img(s.size(), QImage::Format_ARGB32);
  // White has no saturation, so hue_name reports an unlit dot as "none".
  img.fill(Qt::white);
  s.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
  for (int i = 0; i < dots.size(); i++) {
    // Dot centres start 8 pixels above the bottom and lie 16 apart: on 128 pixels dot 0 is at y
    // 120 and dot 7 at y 8.
    const int y = height - 8 - 16 * i;
    // The two meter columns lie 8 pixels either side of the middle; both were given the same
    // level, so both must show the same dot.
    QCOMPARE(hue_name(img.pixelColor(64 / 2 - 8, y)), dots[i]);
    QCOMPARE(hue_name(img.pixelColor(64 / 2 + 8, y)), dots[i]);
  }
}

void tst_mixer::faderDrag_data() {
  QTest::addColumn<float>("start");
  QTest::addColumn<int>("grab");  // pixels below the knob's centre where the press lands
  QTest::addColumn<int>("move");  // pixels down the pointer then travels
  QTest::addColumn<float>("end");
  QTest::addColumn<int>("emitted");
  // A 144-pixel fader: the knob travels 128 pixels, one pixel is 1/128.
  QTest::newRow("down 32") << 1.0f << 0 << 32 << 0.75f << 2;
  QTest::newRow("up 16") << 0.5f << 0 << -16 << 0.625f << 2;
  // The halfway point, 32 pixels up, would already be 1.15, so the value is held at 1; two signals
  // are still expected.
  QTest::newRow("up past the top") << 0.9f << 0 << -64 << 1.0f << 2;
  // The knob reaches about 8 pixels either side of its centre, so a press 30 below it misses and
  // starts no drag.
  QTest::newRow("beside the knob") << 0.5f << 30 << 20 << 0.5f << 0;
  QTest::newRow("no movement") << 0.5f << 0 << 0 << 0.5f << 0;
}

void tst_mixer::faderDrag() {
  QFETCH(float, start);
  QFETCH(int, grab);
  QFETCH(int, move);
  QFETCH(float, end);
  QFETCH(int, emitted);
  QuavelSlider s;
  s.resize(64, 144);
  s.value = start;
  QImage img(s.size(), QImage::Format_ARGB32);
  s.render(&img);  // lays out the knob
  // The knob's top edge moves opposite to the value: 1.0 puts it at 0, 0.5 at 64, and 0.9 at 12
  // after truncation.
  QCOMPARE(s.knob.top(), int(128 * (1 - start)));
  QSignalSpy spy(&s, &QuavelSlider::valueChanged);
  const QPoint p = s.knob.center() + QPoint(0, grab);
  QTest::mousePress(&s, Qt::LeftButton, Qt::NoModifier, p);
  // Built by hand so that the move carries the held left button, and placed at half the distance
  // so that the release still has the other half to add.
  QMouseEvent m(QEvent::MouseMove, p + QPoint(0, move / 2), s.mapToGlobal(p + QPoint(0, move / 2)),
                Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&s, &m);
  QTest::mouseRelease(&s, Qt::LeftButton, Qt::NoModifier, p + QPoint(0, move));
  QVERIFY(!s.dragging);
  QCOMPARE(s.value, end);
  QCOMPARE(spy.count(), emitted);
}

// The title is the strip's description followed by marks for whatever differs from neutral, in the
// order I, M, S, E, then L or R, G, and the signed gain. A peer fader is neutral at 1 and the
// balance fader at 0, so G depends on the kind of strip. The E is left out when the equalizer text
// equals the neutral line, ignoring white space around it.
void tst_mixer::stripTitle_data() {
  QTest::addColumn<bool>("local");
  QTest::addColumn<float>("value");
  QTest::addColumn<int>("pan");
  QTest::addColumn<int>("gain");
  QTest::addColumn<QString>("buttons");
  QTest::addColumn<QString>("eq");
  QTest::addColumn<QString>("title");
  const QString off = "filtersize 0.0ms 0.0ms\n";
  QTest::newRow("peer plain") << false << 1.0f << 0 << 0 << "" << off << "Mix4";
  QTest::newRow("peer eq text trimmed") << false << 1.0f << 0 << 0 << ""
                                        << "  filtersize 0.0ms 0.0ms \n\n"
                                        << "Mix4";
  QTest::newRow("peer fader 0.9") << false << 0.9f << 0 << 0 << "" << off << "Mix4 G";
  QTest::newRow("peer pan 16 x R") << false << 1.0f << 16 << 0 << "" << off << "Mix4 R";
  QTest::newRow("peer pan left") << false << 1.0f << -1 << 0 << "" << off << "Mix4 L";
  QTest::newRow("peer gain -16") << false << 1.0f << 0 << -16 << "" << off << "Mix4 -16";
  QTest::newRow("peer gain +3") << false << 1.0f << 0 << 3 << "" << off << "Mix4 +3";
  QTest::newRow("peer everything") << false << 0.5f << 2 << -2 << "IMS"
                                   << "filtersize 0.0ms 2.0ms\n"
                                   << "Mix4 IMSERG-2";
  QTest::newRow("balance at 0") << true << 0.0f << 0 << 0 << "" << off << "Balance";
  QTest::newRow("balance above 0") << true << 0.125f << 0 << 0 << "" << off << "Balance G";
  QTest::newRow("balance inverted muted") << true << 0.0f << 0 << 0 << "IM" << off << "Balance IM";
}

void tst_mixer::stripTitle() {
  QFETCH(bool, local);
  QFETCH(float, value);
  QFETCH(int, pan);
  QFETCH(int, gain);
  QFETCH(QString, buttons);
  QFETCH(QString, eq);
  QFETCH(QString, title);
  // peers[3] is the strip titled "Mix4", since titles count from one.
  QuavelStrip &s = local ? mixer->local : mixer->peers[3];
  s.fader.setValue(value);
  // Pan and gain are moved one step at a time, as the buttons do; 16 pan steps of 1/16 reach the
  // right end.
  for (int i = 0; i < qAbs(pan); i++) s.handlePan(pan > 0 ? 1 : -1);
  for (int i = 0; i < qAbs(gain); i++) s.handleGain(gain > 0 ? 1 : -1);
  if (buttons.contains('I')) s.handleInv();
  if (buttons.contains('M')) s.handleMute();
  if (buttons.contains('S')) s.handleSolo();
  s.eq.setText(eq);
  // Rebuilds the title after the last change, so that the equalizer text just set is counted.
  s.updateStatus();
  QCOMPARE(s.header.text(), title);
}

void tst_mixer::gainLimits() {
  QuavelStrip &s = named(0);
  for (int i = 0; i < 16; i++) {
    // The button has to stay enabled up to the sixteenth click and be disabled after it.
    QVERIFY(s.gain.down.isEnabled());
    QTest::mouseClick(&s.gain.down, Qt::LeftButton);
  }
  QCOMPARE(s.fader.gain, -16);
  QCOMPARE(s.header.text(), QString("Mix1 -16"));
  QVERIFY(!s.gain.down.isEnabled());
  uint8_t msg[QUAVEL_MSG_AREA];
  // take() copies the request and leaves it queued, so the count below still includes it.
  QVERIFY(client->take(QUAVEL_TYPE_FADER_BITS_REQUEST, msg));
  uint8_t mix, index;
  const uint8_t *bytes;
  size_t n;
  QVERIFY(getFaderData(msg, mix, index, bytes, n));
  QCOMPARE(n, size_t(1));
  // The gain takes the upper five bits of the byte, above mute, solo and invert in the lower
  // three. That is why it runs from -16 to 15.
  QCOMPARE(bytes[0], uint8_t(0x80));  // -16 << 3 in eight bits
  QCOMPARE(client->queued(), 1);      // each request replaced the one before
  // From -16 to the upper end takes 31 steps; the other nine must change nothing.
  for (int i = 0; i < 40; i++) s.handleGain(1);
  QCOMPARE(s.fader.gain, 15);
  QVERIFY(!s.gain.up.isEnabled());
  QVERIFY(s.gain.down.isEnabled());
}

void tst_mixer::panLimits() {
  QuavelStrip &s = named(2);
  for (int i = 0; i < 16; i++) QTest::mouseClick(&s.pan.right, Qt::LeftButton);
  QCOMPARE(s.fader.pan, 1.0f);
  // Drops the request left by the first sixteen clicks, so the one found below has to come from
  // the extra click.
  client->clear();
  QTest::mouseClick(&s.pan.right, Qt::LeftButton);  // stays at 1, still sent
  QCOMPARE(s.fader.pan, 1.0f);
  uint8_t msg[QUAVEL_MSG_AREA];
  QVERIFY(client->take(QUAVEL_TYPE_FADER_PAN_REQUEST, msg));
}

// An empty data column tells requests() to decode a float, otherwise the bytes are compared. In
// the bits requests mute is 1, solo 2 and invert 4, while a gain step is worth 8: up gives 0x08,
// down gives -8, which is 0xf8 in eight bits.
void tst_mixer::requests_data() {
  QTest::addColumn<Act>("act");
  QTest::addColumn<int>("type");
  QTest::addColumn<QByteArray>("data");  // for setFaderData requests
  QTest::addColumn<float>("value");      // for setFaderValue requests (-2: the fader's own)
  QTest::newRow("fader drag") << Act::FaderDown20 << int(QUAVEL_TYPE_FADER_GAIN_REQUEST) << QByteArray()
                              << -2.0f;
  QTest::newRow("pan right") << Act::PanRight << int(QUAVEL_TYPE_FADER_PAN_REQUEST) << QByteArray()
                             << 0.0625f;
  QTest::newRow("pan left") << Act::PanLeft << int(QUAVEL_TYPE_FADER_PAN_REQUEST) << QByteArray() << -0.0625f;
  QTest::newRow("mute") << Act::Mute << int(QUAVEL_TYPE_FADER_BITS_REQUEST) << QByteArray("\x01", 1) << 0.0f;
  QTest::newRow("solo") << Act::Solo << int(QUAVEL_TYPE_FADER_BITS_REQUEST) << QByteArray("\x02", 1) << 0.0f;
  QTest::newRow("inv") << Act::Inv << int(QUAVEL_TYPE_FADER_BITS_REQUEST) << QByteArray("\x04", 1) << 0.0f;
  QTest::newRow("gain up") << Act::GainUp << int(QUAVEL_TYPE_FADER_BITS_REQUEST) << QByteArray("\x08", 1)
                           << 0.0f;
  QTest::newRow("gain down") << Act::GainDown << int(QUAVEL_TYPE_FADER_BITS_REQUEST) << QByteArray("\xf8", 1)
                             << 0.0f;
  QTest::newRow("equalizer") << Act::EqLowPass << int(QUAVEL_TYPE_FADER_EQ_REQUEST)
                             << QByteArray("filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n") << 0.0f;
}

void tst_mixer::requests() {
  QFETCH(Act, act);
  QFETCH(int, type);
  QFETCH(QByteArray, data);
  QFETCH(float, value);
  QuavelStrip &s = named(5);
  mixer->resize(800, 700);
  mixer->show();
  QVERIFY(QTest::qWaitForWindowExposed(mixer.get()));
  // The knob has no rectangle until the fader has been painted, and the drag below needs its
  // centre.
  QTRY_VERIFY(!s.fader.knob.isNull());
  // Everything queued by naming and showing the strip is dropped here, so the later count of one
  // belongs to the action alone.
  client->clear();
  switch (act) {
    case Act::FaderDown20: {
      const QPointF p = s.fader.knob.center();
      // Sends a mouse event with a fractional position. The last argument is the set of buttons
      // still down after the event, hence none for the release.
      auto send = [&](QEvent::Type t, QPointF at, Qt::MouseButtons held) {
        QMouseEvent e(t, at, s.fader.mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(&s.fader, &e);
      };
      send(QEvent::MouseButtonPress, p, Qt::LeftButton);
      send(QEvent::MouseMove, p + QPointF(0, 10), Qt::LeftButton);
      send(QEvent::MouseButtonRelease, p + QPointF(0, 20), Qt::NoButton);
      QVERIFY(!s.fader.dragging);
      // The knob travels the fader's height less 16 pixels, so the expected value depends on the
      // height the layout gave it.
      QCOMPARE(s.fader.value, 1.0f - 20.0f / float(s.fader.height() - 16));
      // Replaces the -2 of the table, because the value is not known before the layout is done.
      value = s.fader.value;
      break;
    }
    case Act::PanRight:
      QTest::mouseClick(&s.pan.right, Qt::LeftButton);
      break;
    case Act::PanLeft:
      QTest::mouseClick(&s.pan.left, Qt::LeftButton);
      break;
    case Act::Mute:
      QTest::mousePress(&s.b_mute, Qt::LeftButton);
      break;  // acts on press
    case Act::Solo:
      QTest::mousePress(&s.b_solo, Qt::LeftButton);
      break;
    case Act::Inv:
      QTest::mouseClick(&s.b_inv, Qt::LeftButton);
      break;
    case Act::GainUp:
      QTest::mouseClick(&s.gain.up, Qt::LeftButton);
      break;
    case Act::GainDown:
      QTest::mouseClick(&s.gain.down, Qt::LeftButton);
      break;
    case Act::EqLowPass:
      // Fills in the low-pass text; the request is expected after the click on apply.
      s.eq.handle_lowpass();
      QTest::mouseClick(&s.eq.b_apply, Qt::LeftButton);
      QCOMPARE(s.header.text(), QString("Mix6 E"));
      break;
  }
  // The drag changes the value twice, at the move and at the release, yet one request remains
  // because a newer one replaces the older.
  QCOMPARE(client->queued(), 1);
  uint8_t msg[QUAVEL_MSG_AREA];
  QVERIFY(client->take(uint8_t(type), msg));
  // Starts from values no row expects, so the checks at the end prove that the decoder wrote both.
  uint8_t mix = 99, index = 99;
  if (data.isEmpty()) {
    float values[QUAVEL_MAX_PKT];
    size_t count = 0;
    QVERIFY(getFaderValue(msg, mix, index, values, count));
    QCOMPARE(count, size_t(1));
    QVERIFY(qAbs(values[0] - value) < 0.001f);  // fader values travel companded
  } else {
    const uint8_t *bytes = nullptr;
    size_t n = 0;
    QVERIFY(getFaderData(msg, mix, index, bytes, n));
    // Compares length and content, so a terminating zero sent along with the equalizer text would
    // fail.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), int(n)), data);
  }
  QCOMPARE(mix, uint8_t(0));
  QCOMPARE(index, uint8_t(5));
}

// The longest equalizer text that is sent has 255 characters. One character more still marks the
// strip with E, but no request is queued.
void tst_mixer::longEqualizerNotSent() {
  QuavelStrip &s = named(9);
  client->clear();
  s.eq.setText(QString(256, QLatin1Char('x')));
  s.handleEQApply();
  QCOMPARE(s.header.text(), QString("Mix10 E"));
  QCOMPARE(client->queued(), 0);
  s.eq.setText(QString(255, QLatin1Char('x')));
  s.handleEQApply();
  QCOMPARE(client->queued(), 1);
}

// Values that come from the server are shown without being sent back. If a handler went through
// the same path as a user's change, each reply would cause a new request.
void tst_mixer::serverRepliesSendNothing() {
  QuavelStrip &s = named(4);
  client->clear();
  mixer->handle_fader_gain(0, 4, 0.25f);
  mixer->handle_fader_pan(0, 4, -0.5f);
  mixer->handle_fader_eq(0, 4, new QString("filtersize 1.0ms 0.0ms\n"));
  mixer->handle_fader_level(0, 4, 0.5f, 0.1f);
  mixer->handle_fader_gain(7, 4, 0.0f);  // unknown mix: ignored
  QCOMPARE(s.fader.value, 0.25f);
  QCOMPARE(s.fader.pan, -0.5f);
  QCOMPARE(s.fader.levels[0], meter_value(0.5f));
  QCOMPARE(s.fader.levels[1], meter_value(0.1f));
  // E for the filter size that is not neutral, L for the negative pan, G for the fader away from
  // 1.
  QCOMPARE(s.header.text(), QString("Mix5 ELG"));
  QCOMPARE(client->queued(), 0);
  // Mix 255 with index 0 addresses the local strip, whose fader is the balance.
  mixer->handle_fader_gain(255, 0, 0.5f);
  QCOMPARE(mixer->local.fader.value, 0.5f);
  QCOMPARE(mixer->local.header.text(), QString("Balance G"));
}

void tst_mixer::balanceKeys_data() {
  QTest::addColumn<int>("key");
  for (int k = 1; k <= 9; k++) QTest::newRow(qPrintable(QString::number(k))) << k;
}

void tst_mixer::balanceKeys() {
  QFETCH(int, key);
  QSignalSpy spy(&mixer->local.fader, &QuavelSlider::valueChanged);
  QTest::keyClick(mixer.get(), Qt::Key(Qt::Key_0 + key));
  // Nine keys spread evenly over the range: 1 gives 0, 5 gives 0.5 and 9 gives 1.
  QCOMPARE(mixer->local.fader.value, float(key - 1) / 8);
  QCOMPARE(spy.count(), key == 1 ? 0 : 1);  // the fader starts at 0
  // The same key again leaves the value as it is and must not emit a second signal.
  QTest::keyClick(mixer.get(), Qt::Key(Qt::Key_0 + key));
  QCOMPARE(spy.count(), key == 1 ? 0 : 1);
  QCOMPARE(client->queued(), 0);  // the local strip stays local
}

void tst_mixer::localKeys() {
  QuavelStrip &l = mixer->local;
  QTest::keyClick(mixer.get(), Qt::Key_I);
  QTest::keyClick(mixer.get(), Qt::Key_M);
  QTest::keyClick(mixer.get(), Qt::Key_L);
  QTest::keyClick(mixer.get(), Qt::Key_Up);  // swallowed
  // The keys take effect with a delay, so the results are polled for rather than compared at once.
  QTRY_VERIFY(l.b_inv.latched);
  QTRY_VERIFY(l.b_mute.latched);
  QTRY_COMPARE(l.fader.pan, -0.0625f);
  QTest::keyClick(mixer.get(), Qt::Key_R);
  QTRY_COMPARE(l.fader.pan, 0.0f);
  QTest::keyClick(mixer.get(), Qt::Key_E);
  QTRY_VERIFY(l.eq.isVisible());
  // The window title repeats the strip's title. It has no L or R because the two pan steps
  // cancelled out.
  QCOMPARE(l.eq.windowTitle(), QString("QUAVEL equalizer for Balance IM"));
  l.eq.hide();
  QCOMPARE(client->queued(), 0);
}

// The P key mutes the strip that the server has named as our own; until then it must do nothing.
void tst_mixer::ownStripKey() {
  QuavelStrip &s = named(7);
  client->clear();
  QTest::keyClick(mixer.get(), Qt::Key_P);
  // There is no change to poll for, so a fixed wait gives a delayed click time to show up before
  // the queue is checked.
  QTest::qWait(250);
  QCOMPARE(client->queued(), 0);
  mixer->handle_fader_self(1, 7);  // only mix 0 names the own strip
  QVERIFY(mixer->self_strip == nullptr);
  mixer->handle_fader_self(0, 7);
  QCOMPARE(mixer->self_strip, &s);
  QVERIFY(!s.b_mute.latched);  // no automatic mute unless asked for
  QTest::keyClick(mixer.get(), Qt::Key_P);
  QTRY_VERIFY(s.b_mute.latched);
  uint8_t msg[QUAVEL_MSG_AREA];
  // Polled separately, so the test does not depend on the request being queued at the moment the
  // button latches.
  QTRY_VERIFY(client->take(QUAVEL_TYPE_FADER_BITS_REQUEST, msg));
  uint8_t mix, index;
  const uint8_t *bytes;
  size_t n;
  QVERIFY(getFaderData(msg, mix, index, bytes, n));
  QCOMPARE(index, uint8_t(7));
  QCOMPARE(bytes[0], uint8_t(1));
}

// With the global set, learning which strip is our own mutes it and tells the server. No name is
// sent here: handle_fader_self alone has to show the strip.
void tst_mixer::mutedOnArrival() {
  quavel_mute_peer_audio = 1;
  QuavelStrip &s = mixer->peers[11];
  QVERIFY(s.isHidden());
  mixer->handle_fader_self(0, 11);
  QVERIFY(!s.isHidden());
  QTRY_VERIFY(s.b_mute.latched);
  uint8_t msg[QUAVEL_MSG_AREA];
  QTRY_VERIFY(client->take(QUAVEL_TYPE_FADER_BITS_REQUEST, msg));
}

// The local strip takes cell 0 and peer i takes cell i + 1, filled row by row. With 10 columns
// peers[19] is cell 20, which is column 0 of row 2.
void tst_mixer::columns() {
  auto at = [this](QWidget *w) {
    int r, c, rs, cs;
    mixer->grid.getItemPosition(mixer->grid.indexOf(w), &r, &c, &rs, &cs);
    return QPoint(c, r);
  };
  // Before any call to setColumns the whole grid is a single row.
  QCOMPARE(at(&mixer->peers[255]), QPoint(256, 0));
  mixer->setColumns(10);
  QCOMPARE(at(&mixer->local), QPoint(0, 0));
  QCOMPARE(at(&mixer->peers[0]), QPoint(1, 0));
  QCOMPARE(at(&mixer->peers[8]), QPoint(9, 0));
  QCOMPARE(at(&mixer->peers[9]), QPoint(0, 1));
  QCOMPARE(at(&mixer->peers[18]), QPoint(9, 1));
  QCOMPARE(at(&mixer->peers[19]), QPoint(0, 2));
  // Zero columns could hold no strip, so the call must leave both the count and the positions
  // unchanged.
  mixer->setColumns(0);  // ignored
  QCOMPARE(mixer->columns, 10u);
  QCOMPARE(at(&mixer->peers[9]), QPoint(0, 1));
  mixer->setColumns(1);
  QCOMPARE(at(&mixer->peers[9]), QPoint(0, 10));
}

void tst_mixer::disconnectResets() {
  QuavelStrip &s = named(3);
  mixer->handle_fader_icon(0, 3, new QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
  s.handleMute();
  s.handleGain(-1);
  s.handlePan(1);
  s.eq.handle_lowpass();
  mixer->handle_fader_gain(0, 3, 0.5f);
  // Empties the queue after the changes above, so that the count below shows that the reset itself
  // sends nothing.
  client->clear();
  mixer->handle_fader_disconnect(0, 3);
  QVERIFY(s.isHidden());
  QVERIFY(s.name.text().isEmpty());
  QVERIFY(!s.b_mute.latched);
  // Back to a peer's neutral values: fader at 1, pan and gain at 0, and so a title without marks.
  QCOMPARE(s.fader.value, 1.0f);
  QCOMPARE(s.fader.pan, 0.0f);
  QCOMPARE(s.fader.gain, 0);
  QCOMPARE(s.header.text(), QString("Mix4"));
  QCOMPARE(client->queued(), 0);
  mixer->local.handleInv();
  mixer->handle_fader_name(255, 0, new QString("me"));
  QCOMPARE(mixer->local.name.text(), QString("me"));
  // A disconnect addressed to mix 255 resets the local strip too, both its buttons and its name.
  mixer->handle_fader_disconnect(255, 0);
  QVERIFY(!mixer->local.b_inv.latched);
  QVERIFY(mixer->local.name.text().isEmpty());
}

QTEST_MAIN(tst_mixer)
#include "tst_mixer.moc"
