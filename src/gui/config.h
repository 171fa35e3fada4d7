#pragma once
// The CONFIG tab: audio formats, devices, jitter, sound effects, mixer columns, lyrics font.

#include <QWidget>

class QuavelConfig : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelConfig(QWidget *parent = nullptr);
};
