#pragma once
// The SERVER tab: icon, nickname, password and server location; connects and disconnects the client peer.

#include <QWidget>

class QuavelConnect : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelConnect(QWidget *parent = nullptr);
};
