// The common widgets, the help panel and the equalizer dialog, checked on what
// they draw and hold.

#include <QApplication>
#include <QMessageBox>
#include <QtTest>

#include "gui/equalizer.h"
#include "gui/help.h"
#include "gui/widgets.h"
#include "peer/client_peer.h"

// Checks the widgets from outside: each one is built, clicked or set, then judged by the pixels it
// paints, the fields it holds and the signals it sends. paint_of supplies the pixels, and
// BoxCatcher answers modal boxes that would otherwise wait for a user. Slots ending in _data
// supply rows to the slot of the same name, which runs once per row. Icons and textures come from
// compiled-in resources, so initTestCase registers those before the first check.
static void init_resources() { Q_INIT_RESOURCE(quavel); }

// Renders only what the widget paints itself, onto a transparent image.
static QImage paint_of(QWidget &w, QColor under = Qt::transparent) {
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(under);
  // Empty render flags leave out the window background and the child widgets, which the default
  // flags would draw. The alpha read back later is therefore the widget's own.
  w.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
  return img;
}

// Closes every modal box that opens and remembers its text.
class BoxCatcher : public QObject {
 public:
  QStringList titles, texts;
  QTimer timer;
  BoxCatcher() {
    // Polling from a timer also works while a box runs its own event loop, because that loop
    // delivers the timeouts too. When no modal widget is active, or it is not a message box, the
    // cast gives null and the tick does nothing.
    connect(&timer, &QTimer::timeout, this, [this] {
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        // Title and text are taken before accept() closes the box, and both lists grow together,
        // so equal indexes belong to the same box.
        titles << box->windowTitle();
        texts << box->text();
        box->accept();
      }
    });
    // The timer repeats, so boxes that open one after another are each met by a later tick.
    timer.start(10);
  }
};

class tst_widgets : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { init_resources(); }

  void cornerRounding_data();
  void cornerRounding();
  void buttonFaceAlpha_data();
  void buttonFaceAlpha();
  void buttonMinimumSize();
  void texturedCacheReuse();
  void groupCollapse();
  void iconSignals();
  void messageBoxesInTurn();
  void helpText_data();
  void helpText();
  void equalizerPresets_data();
  void equalizerPresets();
  void equalizerLongDelay();
  void equalizerLengthCheck_data();
  void equalizerLengthCheck();
  void equalizerHide();
};

void tst_widgets::cornerRounding_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<int>("radius");
  QTest::addColumn<QPoint>("pixel");
  QTest::addColumn<int>("alpha");
  const QSize s(100, 50);
  // R = 24: in column x = 0 rows 0..16 are cut, row 17 is the soft edge.
  QTest::newRow("outer corner cut") << s << 24 << QPoint(0, 0) << 0;
  QTest::newRow("left edge last cut row") << s << 24 << QPoint(0, 16) << 0;
  QTest::newRow("left edge soft row") << s << 24 << QPoint(0, 17) << 127;
  QTest::newRow("left edge inside") << s << 24 << QPoint(0, 18) << 255;
  // The curve differs between the two edges: down the left side the soft pixel is row 17, along
  // the top it is column 23, which is R - 1. Column 24 is the first full one.
  QTest::newRow("top edge soft end") << s << 24 << QPoint(23, 0) << 127;
  QTest::newRow("top edge inside") << s << 24 << QPoint(24, 0) << 255;
  QTest::newRow("mirrored top right") << s << 24 << QPoint(99, 17) << 127;
  // The last row is 49, so 49 - 16 = 33 mirrors row 16 and must be cut like it.
  QTest::newRow("mirrored bottom left") << s << 24 << QPoint(0, 49 - 16) << 0;
  QTest::newRow("mirrored bottom right") << s << 24 << QPoint(99, 49 - 17) << 127;
  QTest::newRow("centre untouched") << s << 24 << QPoint(50, 25) << 255;
  // The radius is limited to the smaller side: R = 10 on a 30 x 10 widget.
  QTest::newRow("limited radius cut") << QSize(30, 10) << 24 << QPoint(0, 3) << 0;
  // With R limited to 10 the soft pixel on the top edge is column 9, again R - 1, and column 10 is
  // already full.
  QTest::newRow("limited radius soft") << QSize(30, 10) << 24 << QPoint(9, 0) << 127;
  QTest::newRow("limited radius inside") << QSize(30, 10) << 24 << QPoint(10, 0) << 255;
  QTest::newRow("too thin, no rounding") << QSize(40, 1) << 24 << QPoint(0, 0) << 255;
}

void tst_widgets::cornerRounding() {
  QFETCH(QSize, size);
  QFETCH(int, radius);
  QFETCH(QPoint, pixel);
  QFETCH(int, alpha);
  QuavelRWidget w;
  w.radius = radius;
  // An opaque colour makes the alpha of a pixel equal to its coverage by the rounded shape: 0
  // outside, about half on the edge, 255 inside.
  w.color = QColor(255, 0, 0, 255);
  w.resize(size);
  const QImage img = paint_of(w);
  // One level of tolerance absorbs rounding in the blend, so a soft pixel may read 126, 127 or
  // 128.
  QVERIFY(qAbs(img.pixelColor(pixel).alpha() - alpha) <= 1);
}

// Latched and down act as an OR: either one lifts the face from 63 to 255, and both together
// change nothing more. Highlight swaps the two levels, and a disabled button has no face, latched
// or not.
void tst_widgets::buttonFaceAlpha_data() {
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<bool>("latched");
  QTest::addColumn<bool>("down");
  QTest::addColumn<bool>("highlight");
  QTest::addColumn<int>("alpha");
  QTest::newRow("idle") << true << false << false << false << 63;
  QTest::newRow("pressed") << true << false << true << false << 255;
  QTest::newRow("latched") << true << true << false << false << 255;
  QTest::newRow("latched and pressed") << true << true << true << false << 255;
  QTest::newRow("highlight idle") << true << false << false << true << 255;
  QTest::newRow("highlight latched and pressed") << true << true << true << true << 63;
  QTest::newRow("disabled") << false << false << false << false << 0;
  QTest::newRow("disabled latched") << false << true << false << false << 0;
}

void tst_widgets::buttonFaceAlpha() {
  QFETCH(bool, enabled);
  QFETCH(bool, latched);
  QFETCH(bool, down);
  QFETCH(bool, highlight);
  QFETCH(int, alpha);
  QuavelPushButton b;  // no text: the middle pixel is pure face
  b.resize(100, 40);
  b.setEnabled(enabled);
  b.latched = latched;
  b.highlight = highlight;
  // setDown() gives the pressed look without a mouse event, so no click is sent.
  b.setDown(down);
  const QImage img = paint_of(b, Qt::black);
  // White face of alpha a over black gives grey level a.
  QVERIFY2(qAbs(qRed(img.pixel(50, 20)) - alpha) <= 1, qPrintable(QString::number(qRed(img.pixel(50, 20)))));
}

void tst_widgets::buttonMinimumSize() {
  QuavelPushButton b(QStringLiteral("EQ\nDELAY"));
  // Before the first paint the minimum is a mere 1 x 1. The real minimum, text size plus 24 in
  // each direction, is only there after painting, so the order of these checks matters.
  QCOMPARE(b.minimumSize(), QSize(1, 1));
  b.resize(200, 100);
  paint_of(b);
  QCOMPARE(b.minimumSize(), b.fontMetrics().size(Qt::TextShowMnemonic, b.text()) + QSize(24, 24));
  // The bold black text is drawn in the middle.
  const QImage img = paint_of(b, Qt::white);
  bool dark = false;
  // The window of 40 x 40 pixels surrounds the centre (100, 50). Both loop conditions test the
  // flag, so the search stops at the first dark pixel and a later light one cannot clear it.
  for (int x = 80; x < 120 && !dark; x++)
    for (int y = 30; y < 70 && !dark; y++) dark = qGray(img.pixel(x, y)) < 64;
  QVERIFY(dark);
}

// Follows the build counter through the events that matter: the first paint builds, a repeat
// reuses, and a new size or a new tint builds once more.
void tst_widgets::texturedCacheReuse() {
  QuavelTWidget w;
  w.resize(300, 200);
  QImage img = paint_of(w);
  QCOMPARE(w.cache_builds, 1);
  paint_of(w);
  QCOMPARE(w.cache_builds, 1);
  // Tinted texture: every channel scaled by the tint, corners rounded.
  const QImage tex = QImage(QStringLiteral(":/icons/texture.png")).convertToFormat(QImage::Format_ARGB32);
  QVERIFY(!tex.isNull());
  // The texture repeats from the top left corner of the widget, so the source pixel is found with
  // the remainder of each coordinate.
  const QRgb t = tex.pixel(130 % tex.width(), 100 % tex.height());
  QCOMPARE(qRed(img.pixel(130, 100)), qRed(t) * w.tint.red() / 255);
  QCOMPARE(qBlue(img.pixel(130, 100)), qBlue(t) * w.tint.blue() / 255);
  QCOMPARE(img.pixelColor(0, 0).alpha(), 0);
  w.resize(320, 200);
  paint_of(w);
  QCOMPARE(w.cache_builds, 2);
  // The field is written directly, with no setter or update call, so the next paint has to notice
  // the changed tint itself.
  w.tint = QColor(200, 100, 50);
  img = paint_of(w);
  QCOMPARE(w.cache_builds, 3);
  // The tint works as a fraction of 255 in whole numbers: a texture green of 200 gives 200 * 100 /
  // 255 = 78.
  QCOMPARE(qGreen(img.pixel(130, 100)), qGreen(t) * 100 / 255);
}

void tst_widgets::groupCollapse() {
  QuavelGroupBox g;
  g.setTitle(QStringLiteral("Group"));
  // A child counts as visible only when its parents are shown, so without this call the content
  // checks would fail even when expanded.
  g.show();
  QVERIFY(g.content.isVisible());
  QTest::mouseClick(&g.header, Qt::LeftButton);
  QVERIFY(g.collapsed);
  QVERIFY(g.header.latched);
  QVERIFY(!g.content.isVisible());
  // Here the state changes by method, not by click, and the header must follow so that its latched
  // look stays in step with the content.
  g.setCollapsed(false);
  QVERIFY(!g.header.latched);
  QVERIFY(g.content.isVisible());
}

void tst_widgets::iconSignals() {
  QuavelIcon icon(QStringLiteral(":/icons/heart.svg"));
  QCOMPARE(icon.size(), QSize(64, 64));
  QVERIFY(icon.svg.isValid());
  QSignalSpy spy(&icon, &QuavelIcon::selected);
  QTest::mouseClick(&icon, Qt::LeftButton);
  QCOMPARE(spy.count(), 1);
  QTest::mouseClick(&icon, Qt::RightButton);
  QCOMPARE(spy.count(), 1);
  icon.setMarked(false);  // unchanged: no signal
  QCOMPARE(spy.count(), 1);
  // A real change of the mark sends the same signal as a left click, which takes the count to 2.
  icon.setMarked(true);
  QCOMPARE(spy.count(), 2);
  QCOMPARE(icon.color, QColor(255, 255, 255, 192));
  // Taken while the icon is still clickable, as the reference for the dimmed picture below.
  const QImage lit = paint_of(icon);
  icon.setClickable(false);
  QCOMPARE(spy.count(), 2);
  QTest::mouseClick(&icon, Qt::LeftButton);
  QCOMPARE(spy.count(), 2);
  // Dimmed: the translucent layer lies over the drawing, so the red heart pales.
  const QImage dim = paint_of(icon);
  const QColor a = lit.pixelColor(32, 36), b = dim.pixelColor(32, 36);
  QVERIFY(a.hsvSaturation() > b.hsvSaturation());
}

void tst_widgets::messageBoxesInTurn() {
  new QuavelMessageBox(nullptr, QStringLiteral("NO AUDIO"), QStringLiteral("first"));
  new QuavelMessageBox(nullptr, QStringLiteral("ERROR"), QStringLiteral("second"));
  // The catcher comes after both boxes, so creating a box must return without waiting for its
  // answer. The wait below then runs the event loop in which both are shown and closed.
  BoxCatcher catcher;
  QTRY_COMPARE(catcher.texts.size(), 2);
  QCOMPARE(catcher.titles, (QStringList{"NO AUDIO", "ERROR"}));
  QCOMPARE(catcher.texts, (QStringList{"first", "second"}));
}

void tst_widgets::helpText_data() {
  QTest::addColumn<int>("line");
  QTest::addColumn<QString>("text");
  QTest::newRow("1") << 1 << "### SHORTCUTS / HOTKEYS for quavel ###";
  QTest::newRow("2") << 2 << "";
  QTest::newRow("6") << 6 << "    SERVER: ALT+E";
  QTest::newRow("32") << 32 << "        - Only hear local microphoneaudio: 9";
  QTest::newRow("34") << 34 << "            # INSIDE EQ DELAY POPUP";
  QTest::newRow("40") << 40 << "                Close this window: ALT+D or Escape";
  QTest::newRow("43") << 43 << "        Mute myself: P";
  QTest::newRow("62") << 62 << "# INSIDE CONFIG TAB #";
  QTest::newRow("71") << 71 << "    32-bit stereo: 8";
  QTest::newRow("72") << 72 << "";
}

void tst_widgets::helpText() {
  QFETCH(int, line);
  QFETCH(QString, text);
  QuavelHelp help;
  QVERIFY(help.isReadOnly());
  QVERIFY(help.textInteractionFlags() & Qt::TextSelectableByKeyboard);
  const QStringList lines = help.toPlainText().split(QLatin1Char('\n'));
  // A failed comparison leaves the function, so the index below stays in range. The split keeps
  // empty parts, which is why the blank last line counts as number 72.
  QCOMPARE(lines.size(), 72);
  QCOMPARE(lines[line - 1], text);
}

void tst_widgets::equalizerPresets_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("text");
  // The text grows to 33 lines: two leading ones and 31 frequencies with gain 1. That makes 232
  // characters, inside the limit of 255 that equalizerLengthCheck tests.
  QString defaults = "filtersize 0.0ms 2.0ms\nnormalize\n";
  for (const char *f :
       {"20",   "25",   "31.5", "40",   "50",   "63",    "80",    "100",   "125",  "160",  "200",
        "250",  "315",  "400",  "500",  "630",  "800",   "1000",  "1250",  "1600", "2000", "2500",
        "3150", "4000", "5000", "6300", "8000", "10000", "12500", "16000", "20000"})
    defaults += QString(f) + " 1\n";
  QTest::newRow("defaults") << "b_defaults" << defaults;
  QTest::newRow("disable") << "b_disable"
                           << "filtersize 0.0ms 0.0ms\n";
  QTest::newRow("lowpass") << "b_lowpass"
                           << "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n";
  QTest::newRow("highpass") << "b_highpass"
                            << "filtersize 0.0ms 2.0ms\nnorm\n150 0\n1000 1\n";
  QTest::newRow("bandpass") << "b_bandpass"
                            << "filtersize 0.0ms 2.0ms\nnorm\n250 0\n500 1\n1000 1\n2000 0\n";
}

void tst_widgets::equalizerPresets() {
  QFETCH(QString, button);
  QFETCH(QString, text);
  QuavelEqualizer eq;
  QCOMPARE(eq.text(), QString("filtersize 0.0ms 0.0ms\n"));
  // A name that matches none of the first four falls through to the band-pass button, so a new
  // preset needs its own branch here.
  QuavelPushButton *b = button == "b_defaults"   ? &eq.b_defaults
                        : button == "b_disable"  ? &eq.b_disable
                        : button == "b_lowpass"  ? &eq.b_lowpass
                        : button == "b_highpass" ? &eq.b_highpass
                                                 : &eq.b_bandpass;
  // The filler proves that the click replaced the text. Without it the \"disable\" row would pass
  // with a dead button, since a new dialog already holds that same text.
  eq.setText("x");
  QTest::mouseClick(b, Qt::LeftButton);
  QCOMPARE(eq.text(), text);
}

void tst_widgets::equalizerLongDelay() {
  // The dialog takes its figures from this global, so the client must be in place before the
  // click. Round trip 20 and jitter 3 lead to a filter size of 31.0 ms.
  quavel_client = new quavel_client_peer;
  quavel_client->output_pkt.round_trip = 20;
  quavel_client->input_pkt.jitter = 3;
  QuavelEqualizer eq;
  QTest::mouseClick(&eq.b_longdelay, Qt::LeftButton);
  QCOMPARE(eq.text(), QString("filtersize 31.0ms 0.0ms\nnorm\n"));
  delete quavel_client;
  // The global outlives this test, so it is cleared to keep later dialogs from reaching a deleted
  // client.
  quavel_client = nullptr;
}

void tst_widgets::equalizerLengthCheck_data() {
  QTest::addColumn<int>("length");
  QTest::addColumn<bool>("box");
  QTest::newRow("255") << 255 << false;
  QTest::newRow("256") << 256 << true;
  QTest::newRow("300") << 300 << true;
}

void tst_widgets::equalizerLengthCheck() {
  QFETCH(int, length);
  QFETCH(bool, box);
  QuavelEqualizer eq;
  eq.setText(QString(length, QLatin1Char('a')));
  // The catcher has to exist before the click, because the box may hold up the click until
  // somebody closes it.
  BoxCatcher catcher;
  QTest::mouseClick(&eq.b_apply, Qt::LeftButton);
  QCoreApplication::processEvents();
  if (box) {
    QCOMPARE(catcher.titles, QStringList{"EQUALIZER"});
    QCOMPARE(
        catcher.texts,
        QStringList{
            QString("Number of characters %1 in\nfilter specification is greater than 255!\n").arg(length)});
  } else {
    QVERIFY(catcher.titles.isEmpty());
  }
  // Applying leaves the text as typed in both cases. An overlong filter is reported, not
  // shortened, so the user can edit it.
  QCOMPARE(eq.text().size(), length);
}

void tst_widgets::equalizerHide() {
  QuavelEqualizer eq;
  eq.handle_lowpass();
  eq.show();
  QTest::keyClick(&eq, Qt::Key_Escape);
  QVERIFY(!eq.isVisible());
  eq.show();
  QTest::mouseClick(&eq.b_close, Qt::LeftButton);
  QVERIFY(!eq.isVisible());
  // The preset set at the start is still there after two rounds of hiding, by Escape and by the
  // button.
  QCOMPARE(eq.text(), QString("filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n"));
}

// Widgets need a QApplication, which this main creates before the tests run. The moc file is
// included after it because the Q_OBJECT class lives in this source file.
QTEST_MAIN(tst_widgets)
#include "tst_widgets.moc"
