#pragma once
// The STATS tab: link and buffer figures and the arrival histogram.

#include <QWidget>

class QuavelStats : public QWidget {
  Q_OBJECT
 public:
  explicit QuavelStats(QWidget *parent = nullptr);
};
