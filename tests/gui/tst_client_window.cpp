// The main window: tabs and their flashing, the watchdog's exchange with the
// client peer, the mixer fed through the peer's signals, and the ordered close.

#include <QApplication>
#include <QLineEdit>
#include <QStandardPaths>
#include <QtTest>
#include <cmath>
#include <memory>

#include "gui/chat.h"
#include "gui/client_window.h"
#include "gui/config.h"
#include "gui/connect.h"
#include "gui/help.h"
#include "gui/mixer.h"
#include "gui/recording.h"
#include "gui/stats.h"
#include "gui_fixture.h"

// Drives one real main window and checks what it shows and what it exchanges with the client peer.
// The tests share that window and the fixture's peer, reached through the global quavel_client,
// whose fields are read and written under its lock. Actions arrive as simulated clicks and keys,
// as direct calls of the window's handlers, or as signals emitted by the peer. Qt Test runs the
// slots in the order they are declared, so state carries over from one test to the next and
// close() has to stay last.
class tst_client_window : public QObject {
  Q_OBJECT
  std::unique_ptr<gui_client_fixture> client;
  // Owned by this class: made in initTestCase, deleted in cleanupTestCase, and also published as
  // quavel_window.
  QuavelClient *w = nullptr;

  // Maps a tab index to its button. The order must match panel() and the columns of the layout,
  // which frame() checks; the index is not range-checked, so callers pass 0 to 7.
  QuavelClientButton *tab(int i) {
    QuavelClientButton *tabs[] = {&w->b_connect,   &w->b_mixer,  &w->b_lyrics, &w->b_chat,
                                  &w->b_recording, &w->b_config, &w->b_stats,  &w->b_help};
    return tabs[i];
  }
  QWidget *panel(int i) {
    QWidget *panels[] = {w->connect,   w->mixer,  w->lyrics, w->chat,
                         w->recording, w->config, w->stats,  w->help};
    return panels[i];
  }

 private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    // The fixture's constructor sets quavel_client, so the peer exists before the window is built.
    client = std::make_unique<gui_client_fixture>();
    w = quavel_window = new QuavelClient;
    w->resize(1000, 700);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
  }
  void cleanupTestCase() {
    // The window goes first, while quavel_client still points to a live peer; resetting the
    // fixture then deletes the peer and clears the global.
    delete w;
    client.reset();
  }

  void frame();
  void tabs_data();
  void tabs();
  void flashing();
  void watchdogHalvesInput();
  void watchdogBalance_data();
  void watchdogBalance();
  void watchdogLocalBits();
  void nameWhileElsewhere();
  void close();
};

void tst_client_window::frame() {
  QCOMPARE(w->windowTitle(), QString("QUAVEL Online Jamming Client v1.2.8"));
  QVERIFY(!w->windowIcon().isNull());
  QCOMPARE(w->stack.count(), 8);
  QCOMPARE(w->stack.currentWidget(), static_cast<QWidget *>(w->connect));
  QVERIFY(w->watchdog.isActive());
  QCOMPARE(w->watchdog.interval(), 250);
  for (int i = 0; i < 8; i++) {
    int r, c, rs, cs;
    // getItemPosition returns row before column. The QPoint below puts the column in x, so tab i
    // is expected at column i of row 0.
    w->layout.getItemPosition(w->layout.indexOf(tab(i)), &r, &c, &rs, &cs);
    QCOMPARE(QPoint(c, r), QPoint(i, 0));
    QCOMPARE(w->stack.widget(i), panel(i));
  }
}

// The key is the letter after the ampersand: "CH&AT" answers to Alt+A. SERVER uses E because STATS
// has the S.
void tst_client_window::tabs_data() {
  QTest::addColumn<int>("index");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("mnemonic");
  QTest::newRow("server") << 0 << "S&ERVER" << int(Qt::Key_E);
  QTest::newRow("mixer") << 1 << "&MIXER" << int(Qt::Key_M);
  QTest::newRow("lyrics") << 2 << "&LYRICS" << int(Qt::Key_L);
  QTest::newRow("chat") << 3 << "CH&AT" << int(Qt::Key_A);
  QTest::newRow("file") << 4 << "F&ILE" << int(Qt::Key_I);
  QTest::newRow("config") << 5 << "CON&FIG" << int(Qt::Key_F);
  QTest::newRow("stats") << 6 << "&STATS" << int(Qt::Key_S);
  QTest::newRow("help") << 7 << "&HELP" << int(Qt::Key_H);
}

void tst_client_window::tabs() {
  QFETCH(int, index);
  QFETCH(QString, text);
  QFETCH(int, mnemonic);
  QCOMPARE(tab(index)->text(), text);
  // Starts from another page so that the click has something to switch. For the help row this
  // changes nothing, and the keyboard half below starts from the SERVER page instead.
  w->handle_help();
  QTest::mouseClick(tab(index), Qt::LeftButton);
  QCOMPARE(w->stack.currentWidget(), panel(index));
  // The chat page passes the focus on to its input line; the other panels take it themselves.
  QWidget *focus = index == 3 ? static_cast<QWidget *>(w->chat->inputLine()) : panel(index);
  QTRY_COMPARE(QApplication::focusWidget(), focus);
  if (index == 7)
    w->handle_connect();
  else
    w->handle_help();
  // Mnemonics reach the active window, so activation is awaited before the key is sent.
  w->activateWindow();
  QTRY_VERIFY(QApplication::activeWindow() == w);
  // The mnemonic clicks the button with an animation: released() comes later.
  QTest::keyClick(w, Qt::Key(mnemonic), Qt::AltModifier);
  QTRY_COMPARE(w->stack.currentWidget(), panel(index));
  // Waits for the animated click to end, so that a late release cannot switch the page during the
  // next row.
  QTRY_VERIFY(!tab(index)->isDown());
  w->handle_connect();
}

void tst_client_window::flashing() {
  QuavelClientButton &b = w->b_chat;
  b.startFlash();
  QVERIFY(b.flash && !b.flash_phase);
  QCOMPARE(b.flash_timer.interval(), 1000);
  // Called directly instead of waiting out the 1000 ms interval; each call flips the phase.
  b.handle_timeout();
  QVERIFY(b.flash_phase);
  b.startFlash();  // a new request starts faint again
  QVERIFY(!b.flash_phase);
  b.handle_timeout();
  // An idle tab in its bright phase is drawn with the opaque face.
  QImage img(b.size(), QImage::Format_ARGB32);
  img.fill(Qt::black);
  // With empty render flags the window background is not painted, so the black fill shows through
  // a translucent face. The red channel then tells the opacity: 255 for the bright phase, 63 for
  // the faint face after the click.
  b.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
  QVERIFY(b.highlight);
  QCOMPARE(qRed(img.pixel(3, b.height() / 2)), 255);
  QTest::mouseClick(&b, Qt::LeftButton);
  QVERIFY(!b.flash);
  QVERIFY(!b.flash_timer.isActive());
  QCOMPARE(w->stack.currentWidget(), static_cast<QWidget *>(w->chat));
  img.fill(Qt::black);
  b.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
  QVERIFY(!b.highlight);
  QCOMPARE(qRed(img.pixel(3, b.height() / 2)), 63);
  w->handle_connect();
}

// Each watchdog call shows the stored input level on the local meter and then halves it, so a peak
// of 0.8 reads 0.8, 0.4, 0.2. Nothing here runs the event loop, so the window's own timer cannot
// add a halving. The lock is released before each call to handle_watchdog.
void tst_client_window::watchdogHalvesInput() {
  {
    QMutexLocker locker(&quavel_client->lock);
    quavel_client->input_level[0] = 0.8f;
    quavel_client->input_level[1] = 0.1f;
  }
  const float expect[][2] = {{0.8f, 0.1f}, {0.4f, 0.05f}, {0.2f, 0.025f}};
  for (const auto &e : expect) {
    w->handle_watchdog();
    QCOMPARE(w->mixer->local.fader.levels[0], meter_value(e[0]));
    QCOMPARE(w->mixer->local.fader.levels[1], meter_value(e[1]));
    QMutexLocker locker(&quavel_client->lock);
    QCOMPARE(quavel_client->input_level[0], e[0] / 2);
    QCOMPARE(quavel_client->input_level[1], e[1] / 2);
  }
}

void tst_client_window::watchdogBalance_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<float>("local");
  // Entry k - 1 belongs to key k. Entries at equal distance from the middle add up to 1, such as
  // 0.1842 and 0.8158.
  const float shares[] = {0, 0.0078f, 0.0455f, 0.1842f, 0.5f, 0.8158f, 0.9545f, 0.9922f, 1};
  for (int k = 1; k <= 9; k++) QTest::newRow(qPrintable(QString::number(k))) << k << shares[k - 1];
}

void tst_client_window::watchdogBalance() {
  QFETCH(int, key);
  QFETCH(float, local);
  w->handle_mixer();
  QTest::keyClick(w->mixer, Qt::Key(Qt::Key_0 + key));
  w->handle_watchdog();
  QMutexLocker locker(&quavel_client->lock);
  // The table is rounded to four decimals, an error of up to 0.00005, which the tolerance just
  // covers.
  QVERIFY2(std::fabs(quavel_client->balance[0] - local) < 0.00006f,
           qPrintable(QString::number(quavel_client->balance[0])));
  QVERIFY(std::fabs(quavel_client->balance[1] - (1 - local)) < 0.00006f);
}

void tst_client_window::watchdogLocalBits() {
  QuavelStrip &l = w->mixer->local;
  l.handleInv();
  l.handleMute();
  l.handlePan(1);
  l.handlePan(1);
  w->handle_watchdog();
  {
    QMutexLocker locker(&quavel_client->lock);
    // Invert is bit 4 and mute is bit 1; two pan steps of 1/16 make 0.125.
    QCOMPARE(quavel_client->local_bits, uint8_t(4 | 1));
    QCOMPARE(quavel_client->local_pan, 0.125f);
  }
  // The same calls toggle both buttons off and one call of -2 undoes both pan steps, which leaves
  // the strip neutral for later tests.
  l.handleInv();
  l.handleMute();
  l.handlePan(-2);
  w->handle_watchdog();
  QMutexLocker locker(&quavel_client->lock);
  QCOMPARE(quavel_client->local_bits, uint8_t(0));
  QCOMPARE(quavel_client->local_pan, 0.0f);
}

void tst_client_window::nameWhileElsewhere() {
  w->config->effects.level = 3;  // an audible join sound
  w->handle_chat();
  {
    QMutexLocker locker(&quavel_client->lock);
    quavel_sound_effect &e = quavel_client->effects[1];
    if (e.len == 0) QSKIP("no join sound compiled in");
    // A position at the end means silence, so finding 0 further down proves that the join
    // restarted the sound.
    e.pos = e.len;  // not playing
  }
  QVERIFY(!w->b_mixer.flash);
  // Delivered the way the tick thread delivers it: queued.
  emit quavel_client->receivedFaderName(0, 7, new QString("Nora"));
  // Polling runs the event loop, without which a queued signal is not delivered. Fader 7 is
  // peers[7], counted from zero, and its neighbour must stay hidden.
  QTRY_COMPARE(w->mixer->peers[7].name.text(), QString("Nora"));
  QVERIFY(!w->mixer->peers[7].isHidden());
  QVERIFY(w->mixer->peers[6].isHidden());
  QVERIFY(w->b_mixer.flash);
  {
    QMutexLocker locker(&quavel_client->lock);
    QCOMPARE(quavel_client->effects[1].pos, 0);
    QCOMPARE(quavel_client->effects[1].volume, 0.5f);
  }
  // Leaving while the mixer is shown does not flash.
  QTest::mouseClick(&w->b_mixer, Qt::LeftButton);
  QVERIFY(!w->b_mixer.flash);
  emit quavel_client->receivedFaderDisconnect(0, 7);
  QTRY_VERIFY(w->mixer->peers[7].isHidden());
  QVERIFY(!w->b_mixer.flash);
}

void tst_client_window::close() {
  // Leaves the SERVER page first, so that finding it current afterwards is the work of closing.
  w->handle_stats();
  w->close();
  QCOMPARE(w->stack.currentWidget(), static_cast<QWidget *>(w->connect));
}

QTEST_MAIN(tst_client_window)
#include "tst_client_window.moc"
