#pragma once
// The CHAT tab (lyrics sender and chat box) and the LYRICS tab (teleprompter).

#include <QString>
#include <QWidget>

class QuavelChat : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelChat(QWidget *parent = nullptr);
  void addChatLine(const QString &text);
};

class QuavelLyrics : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelLyrics(QWidget *parent = nullptr);
  void addLine(const QString &text);

 public slots:
  void handle_fullscreen();
  void handle_watchdog();
  void handle_font_dialog();
};
