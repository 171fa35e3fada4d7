#pragma once
// The CHAT tab (a lyrics editor that sends one line per press, and the chat
// box) and the LYRICS tab (a black teleprompter that scrolls each received line
// in from the bottom). Main thread; the client peer's lock is taken only to
// queue a line or to trigger the message sound.

#include <QFont>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QTimer>
#include <cstdint>

#include "gui/widgets.h"

#define QUAVEL_CHAT_HISTORY_LINES 1000
#define QUAVEL_CHAT_LINE_MAX 128  // characters of one chat or lyrics line
#define QUAVEL_LYRICS_BANDS 3
#define QUAVEL_LYRICS_STEPS 5  // animation steps per line change
#define QUAVEL_LYRICS_TICK_MS 66

class QuavelChatLyrics : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelChatLyrics(QWidget *parent = nullptr);
  QuavelPushButton b_send;
  QPlainTextEdit edit;

  // The line a press sends: the cursor's visual line and the character after
  // it, cut to 128 characters. Leaves that selection in the editor.
  QByteArray takeLine();

 public slots:
  void handle_send_lyrics();
};

class QuavelChatBox : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelChatBox(QWidget *parent = nullptr);
  QuavelPushButton b_send;
  QuavelPushButton b_clear;
  QPlainTextEdit history;
  QLineEdit line;

 public slots:
  void handle_send_chat();
  void handle_clear_chat();
};

class QuavelChat : public QuavelTWidget {
  Q_OBJECT
 public:
  explicit QuavelChat(QWidget *parent = nullptr);
  ~QuavelChat() override;
  QGridLayout grid;
  QuavelChatLyrics lyrics;
  QuavelChatBox box;

  // The message input line, which takes keyboard focus when the tab is chosen.
  QLineEdit *inputLine() { return &box.line; }
  // A line from the server: appended to the history with the message sound.
  void addChatLine(const QString &text);
};

class QuavelLyrics : public QuavelTWidget {
  Q_OBJECT
 public:
  explicit QuavelLyrics(QWidget *parent = nullptr);
  ~QuavelLyrics() override;

  uint8_t scroll_step = 0;
  uint8_t next_line = 0;
  uint8_t top_line = 0;
  struct {
    QString text;
    float height = 0;
  } lines[QUAVEL_LYRICS_BANDS];
  bool custom_font = false;
  bool relayout = false;
  QFont font;
  QTimer timer;

  // A line from the server: overwrites the oldest slot and starts scrolling.
  void addLine(const QString &text);

 public slots:
  void handle_fullscreen();
  void handle_watchdog();
  void handle_font_dialog();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
};
