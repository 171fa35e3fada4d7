// The CHAT and LYRICS tabs: what a press sends, the bounded history and input
// line, the teleprompter's animation steps, its font and full screen.

#include <QFontDialog>
#include <QtTest>

#include "gui/chat.h"
#include "gui/config.h"
#include "gui/connect.h"
#include "panels_fixture.h"
#include "socket/transport.h"

#define TEST_LOCAL_PORT 36400
#define TEST_SERVER_PORT 36450

using Steps = QList<QPair<int, int>>;

// Builds an expected message byte by byte. Byte 0 is the length in four-byte words including the
// header, byte 1 the type, and the payload is padded with zeros: "hello" gives 1 + (5 + 3) / 4 = 3
// words, so three zero bytes follow the text.
static QByteArray raw(uint8_t type, const QByteArray &bytes) {
  QByteArray m;
  m += char(1 + (bytes.size() + 3) / 4);
  m += char(type);
  m += QByteArray(2, 0);
  m += bytes;
  // The outer remainder turns a padding of four into none, as for the eight bytes of "hi there".
  m += QByteArray((4 - bytes.size() % 4) % 4, 0);
  return m;
}

// All cases share one client and one window, so a case that connects also disconnects, and one
// that stops the lyrics timer starts it again.
class tst_chat : public QObject {
  Q_OBJECT
  QuavelChat *chat = nullptr;
  QuavelLyrics *lyrics = nullptr;

  // Goes through the connect panel as a user would. The queue is emptied last, so that a test sees
  // only what its own presses queue and not the messages of the connect itself.
  void setConnected(bool on) {
    QuavelConnect *c = quavel_window->connect;
    if (on && !quavel_client->connected()) {
      c->name.edit.setText(QStringLiteral("fay"));
      c->server.edit.setText(QStringLiteral("127.0.0.1:%1").arg(TEST_SERVER_PORT));
      c->handle_connect();
      QVERIFY(quavel_client->connected());
    } else if (!on) {
      quavel_window->handle_connect();  // on the SERVER tab a disconnect asks nothing
      c->handle_disconnect();
    }
    panels_clear_queue();
  }

 private slots:
  // The client and its dispatcher are in place before the socket is opened. The window gets its
  // size before it is shown, because the lyrics font depends on the panel's width.
  void initTestCase() {
    panels_make_client();
    quavel_set_dispatcher(quavel_client_dispatch);
    quavel_socket_init(TEST_LOCAL_PORT);
    quavel_socket_wait_ready();
    chat = quavel_window->chat;
    lyrics = quavel_window->lyrics;
    quavel_window->resize(800, 600);
    quavel_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(quavel_window));
  }

  // An empty queued column means that nothing may be sent. The empty chat line is a different
  // case: it still expects a message, made of the four header bytes alone.
  void sendChat_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("by_return");
    QTest::addColumn<QByteArray>("queued");
    QTest::newRow("SEND") << true << "hello" << false << raw(71, "hello");
    QTest::newRow("Return") << true << "hi there" << true << raw(71, "hi there");
    QTest::newRow("UTF-8") << true << QString::fromUtf8("grüß") << false << raw(71, "gr\xc3\xbc\xc3\x9f");
    QTest::newRow("empty line is sent") << true << "" << false << raw(71, "");
    QTest::newRow("not connected: dropped") << false << "lost" << false << QByteArray();
  }
  void sendChat() {
    QFETCH(bool, connected);
    QFETCH(QString, text);
    QFETCH(bool, by_return);
    QFETCH(QByteArray, queued);
    setConnected(connected);
    QLineEdit &line = chat->box.line;
    line.setText(text);
    if (by_return)
      QTest::keyClick(&line, Qt::Key_Return);
    else
      chat->box.b_send.click();
    // The input is cleared in every row, even when the text is dropped for want of a connection.
    QVERIFY(line.text().isEmpty());
    const QList<QByteArray> q = panels_queue();
    if (queued.isEmpty())
      QVERIFY(q.isEmpty());
    else
      QCOMPARE(q, QList<QByteArray>{queued});
    setConnected(false);
  }

  void inputLineHolds128Characters() {
    QLineEdit &line = chat->box.line;
    line.clear();
    // Real key events are used, so the limit is tested the way a typing user meets it.
    QTest::keyClicks(&line, QString(200, QLatin1Char('x')));
    QCOMPARE(line.text().size(), QUAVEL_CHAT_LINE_MAX);
    line.clear();
  }

  void historyKeeps1000Lines() {
    chat->box.handle_clear_chat();
    for (int i = 0; i < 1005; i++) chat->addChatLine(QStringLiteral("line %1").arg(i));
    const QStringList lines = chat->box.history.toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), QUAVEL_CHAT_HISTORY_LINES);
    QCOMPARE(lines.first(), QStringLiteral("line 5"));
    QCOMPARE(lines.last(), QStringLiteral("line 1004"));
    // characterCount() includes the closing paragraph mark, hence the minus one: the cursor has to
    // stand at the very end, behind the newest line.
    QCOMPARE(chat->box.history.textCursor().position(), chat->box.history.document()->characterCount() - 1);
    chat->box.b_clear.click();
    QVERIFY(chat->box.history.toPlainText().isEmpty());
  }

  void chatLineFlashesAndRings_data() {
    QTest::addColumn<bool>("on_chat_tab");
    QTest::addColumn<int>("level");
    QTest::newRow("MIXER tab shown, MEDIUM") << false << 2;
    QTest::newRow("CHAT tab shown, HIGH") << true << 3;
  }
  void chatLineFlashesAndRings() {
    QFETCH(bool, on_chat_tab);
    QFETCH(int, level);
    if (on_chat_tab)
      quavel_window->handle_chat();
    else
      quavel_window->handle_mixer();
    // Resets the tab button first, so that a flash seen later can only come from the new line.
    quavel_window->b_chat.handle_released();
    quavel_window->config->effects.select(level);
    {
      // The inner block gives the lock back before handleChat() is called on this same thread.
      QMutexLocker locker(&quavel_client->lock);
      quavel_sound_effect &e = quavel_client->effects[0];
      if (e.len == 0) QSKIP("the message sound is not compiled in");
      // Puts the sound at its end, as if it had finished; position 0 afterwards proves that the
      // line started it again.
      e.pos = e.len;
    }
    // Lines reach the panel the way the client peer hands them over.
    quavel_client->handleChat(new QString(QStringLiteral("[gus]: hello")));
    QVERIFY(chat->box.history.toPlainText().endsWith(QStringLiteral("[gus]: hello")));
    // The button flashes only while another tab is shown, but the sound starts in both rows.
    QCOMPARE(quavel_window->b_chat.flash, !on_chat_tab);
    QMutexLocker locker(&quavel_client->lock);
    QCOMPARE(quavel_client->effects[0].pos, 0);
    QCOMPARE(quavel_client->effects[0].volume, quavel_effect_volume(level));
  }

  // Each press sends one line and moves on to the next. A line's own newline goes with it, but the
  // 200-character line is cut to 128 and loses its newline.
  void lyricsLineByLine() {
    setConnected(true);
    QuavelChatLyrics &l = chat->lyrics;
    const QString long_line(200, QLatin1Char('y'));
    l.edit.setPlainText(QStringLiteral("one\ntwo\n") + long_line + QStringLiteral("\nlast"));
    const QByteArray expected[] = {"one\n", "two\n", QByteArray(128, 'y'), "last"};
    // Qt writes a line break in selectedText() as U+2029. The empty entry skips the check for the
    // long line.
    const QString selected[] = {QStringLiteral("one\u2029"), QStringLiteral("two\u2029"), QString(), "last"};
    for (int i = 0; i < 4; i++) {
      // A line longer than the view wraps; the width keeps the long line on one visual line.
      l.edit.setLineWrapMode(QPlainTextEdit::NoWrap);
      l.b_send.click();
      const QList<QByteArray> q = panels_queue();
      QCOMPARE(q.size(), 1);
      QCOMPARE(q[0], raw(69, expected[i]));
      if (!selected[i].isEmpty()) QCOMPARE(l.edit.textCursor().selectedText(), selected[i]);
      panels_clear_queue();
    }
    setConnected(false);
    l.b_send.click();
    QVERIFY(panels_queue().isEmpty());
  }

  // The animation as (top_line, scroll_step) after each watchdog run.
  void lyricsAnimation_data() {
    // Each pair is the state after one call: a new line moves top_line on and resets the step to
    // 0, then the step climbs to 5 and stays there.
    QTest::addColumn<int>("lines");
    QTest::addColumn<Steps>("steps");
    Steps one{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 5}};
    Steps two{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 0},
              {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 5}};
    QTest::newRow("one line, five steps, then rest") << 1 << one;
    QTest::newRow("two lines, one after the other") << 2 << two;
    // Three lines bring next_line back round to 0, equal to top_line, so the panel finds nothing
    // to scroll.
    QTest::newRow("three lines: caught up at once") << 3 << Steps{{0, 5}, {0, 5}};
  }
  void lyricsAnimation() {
    QFETCH(int, lines);
    QFETCH(Steps, steps);
    // With the timer stopped, only the direct calls below advance the animation, so the steps can
    // be counted exactly.
    lyrics->timer.stop();
    lyrics->top_line = lyrics->next_line = 0;
    lyrics->scroll_step = QUAVEL_LYRICS_STEPS;  // at rest
    for (int i = 0; i < lines; i++)
      quavel_client->handleLyrics(new QString(QStringLiteral("verse %1").arg(i)));
    // The line slots form a ring of three: two lines leave next_line at 2, three leave it at 0.
    QCOMPARE(int(lyrics->next_line), lines % 3);
    for (const auto &s : steps) {
      lyrics->handle_watchdog();
      QCOMPARE(qMakePair(int(lyrics->top_line), int(lyrics->scroll_step)), s);
    }
    lyrics->timer.start(QUAVEL_LYRICS_TICK_MS);
  }

  void lyricsPaintAndFlash() {
    quavel_window->handle_mixer();
    quavel_window->b_lyrics.handle_released();
    lyrics->addLine(QStringLiteral("a new line"));
    QVERIFY(quavel_window->b_lyrics.flash);
    QVERIFY(lyrics->relayout);
    quavel_window->handle_lyrics();
    QImage img(lyrics->size(), QImage::Format_ARGB32);
    // render() paints at once, so relayout and font size can be checked without waiting for a
    // paint event.
    lyrics->render(&img);
    QVERIFY(!lyrics->relayout);
    // Without a chosen font the size follows the width: a panel 800 pixels wide would get 50.
    QCOMPARE(lyrics->font.pixelSize(), lyrics->width() / 16);
    for (const auto &slot : lyrics->lines) QVERIFY(slot.height >= lyrics->font.pixelSize());
    QCOMPARE(img.pixelColor(1, 1), QColor(Qt::black));
  }

  void fontDialog() {
    auto answer = [](bool accept) {
      // The dialog blocks its caller, so the answer is scheduled beforehand and runs inside the
      // dialog's own event loop.
      QTimer::singleShot(50, [accept] {
        auto *d = qobject_cast<QFontDialog *>(QApplication::activeModalWidget());
        QVERIFY(d != nullptr);
        QFont f = d->currentFont();
        f.setPointSize(30);
        d->setCurrentFont(f);
        accept ? d->accept() : d->reject();
      });
    };
    answer(true);
    lyrics->handle_font_dialog();
    QVERIFY(lyrics->custom_font);
    const int chosen = lyrics->font.pixelSize();
    QVERIFY(chosen > 0);
    QImage img(lyrics->size(), QImage::Format_ARGB32);
    lyrics->render(&img);
    // Painting must leave a chosen font alone and not put the width-based size back.
    QCOMPARE(lyrics->font.pixelSize(), chosen);

    answer(false);
    lyrics->handle_font_dialog();
    // Cancelling does not keep the earlier choice; it returns the panel to the width-based font.
    QVERIFY(!lyrics->custom_font);
    lyrics->render(&img);
    QCOMPARE(lyrics->font.pixelSize(), lyrics->width() / 16);
  }

  // A double click switches in both directions, whereas Escape only ever leaves full screen.
  void fullScreen() {
    quavel_window->handle_lyrics();
    QVERIFY(!(quavel_window->windowState() & Qt::WindowFullScreen));
    QTest::mouseDClick(lyrics, Qt::LeftButton);
    QVERIFY(quavel_window->windowState() & Qt::WindowFullScreen);
    QTest::keyClick(lyrics, Qt::Key_Escape);
    QVERIFY(!(quavel_window->windowState() & Qt::WindowFullScreen));
    QTest::keyClick(lyrics, Qt::Key_Escape);  // not full screen: nothing
    QVERIFY(!(quavel_window->windowState() & Qt::WindowFullScreen));
    lyrics->handle_fullscreen();
    QVERIFY(quavel_window->windowState() & Qt::WindowFullScreen);
    QTest::mouseDClick(lyrics, Qt::LeftButton);
    QVERIFY(!(quavel_window->windowState() & Qt::WindowFullScreen));
  }
};

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(tst_chat)
#include "tst_chat.moc"
