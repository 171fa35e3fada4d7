#pragma once
// The SERVER tab: icon, nickname, password and server location. Connecting
// validates the inputs, resolves the server, fills the client peer's address
// table and queues the four opening messages; disconnecting resets the peer
// and the mixer. Main thread only; peer fields are touched under its lock.

#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "gui/widgets.h"

#define QUAVEL_ICONS 14             // icon 0 is the empty icon
#define QUAVEL_ICON_BYTES_MAX 1000  // an icon request must fit one message
#define QUAVEL_NICKNAME_MAX 32
#define QUAVEL_PASSWORD_CHARS 16  // 64 bits in hexadecimal
#define QUAVEL_SERVER_LIST_MAX 100
#define QUAVEL_DEFAULT_SERVER "127.0.0.1:22124"

// "host" or "host:port" (port 22124 when absent); anything with two or more
// colons is refused. The text must already be trimmed.
bool quavel_parse_server_text(const QString &text, QByteArray &host, QByteArray &port);
// A password as sscanf's "%llx" reads it: optional blanks, sign and 0x, then
// hexadecimal digits; what follows the digits is ignored. Empty gives 0.
bool quavel_parse_password_text(const QString &text, uint64_t &value);

class QuavelConnectIcon : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConnectIcon(QWidget *parent = nullptr);

  QuavelIcon icons[QUAVEL_ICONS];
  unsigned selection = 0;

  // Ignores indices above 13 and the current one.
  void setSelection(unsigned index);
  // The selected icon's SVG file; empty for icon 0 or an unreadable resource.
  QByteArray readIconFile() const;
  // Freezes (false) or frees the choice.
  void setClickable(bool on);

 public slots:
  void handle_selection();
};

class QuavelConnectName : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConnectName(QWidget *parent = nullptr);
  QLineEdit edit;

 public slots:
  void setText(const QString &other) { edit.setText(other); }
};

class QuavelConnectPassword : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConnectPassword(QWidget *parent = nullptr);
  QLineEdit edit;
};

// Remembered server locations, one per line, sorted, at most 100. Selecting a
// line (mouse or keyboard) reports it through valueChanged.
class QuavelConnectList : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit QuavelConnectList(QWidget *parent = nullptr);

  // The non-empty lines in order.
  QStringList lines() const;

 signals:
  void valueChanged(const QString);

 public slots:
  // Inserts server at its sorted place (unless the list is full) and selects it.
  void updateSelection(const QString &server);
  // Selects line index (-1: the cursor's line) and reports it when it changed.
  void updateSelection(int index);
  void updateSelection() { updateSelection(-1); }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
};

class QuavelConnectServer : public QuavelGroupBox {
  Q_OBJECT
 public:
  explicit QuavelConnectServer(QWidget *parent = nullptr);
  QLineEdit edit;
  QuavelConnectList list;

 public slots:
  void updateServer(const QString &other) { edit.setText(other); }
};

class QuavelConnectButtons : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelConnectButtons(QWidget *parent = nullptr);
  QGridLayout grid;
  QuavelPushButton b_reset;
  QComboBox multi_port;  // 0 "Multiport ON", 1 "Multiport OFF"
  QuavelPushButton b_connect;
  QuavelPushButton b_disconnect;
};

class QuavelConnect : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelConnect(QWidget *parent = nullptr);

  QGridLayout grid;
  QuavelConnectIcon icon;
  QuavelConnectName name;
  QuavelConnectPassword password;
  QuavelConnectServer server;
  QuavelConnectButtons buttons;

  // true: disconnected look (inputs editable); false: connected (frozen).
  void setEditable(bool on);

 public slots:
  void handle_reset();
  void handle_connect();
  void handle_disconnect();

 private:
  void fail(const QString &text);
};
