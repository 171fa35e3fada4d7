#pragma once
// The STATS tab: once a second, four lines of link and buffer figures and the
// arrival-time histogram of the server's datagrams. Reads the client peer under
// its lock only while copying; changes nothing.

#include <QGridLayout>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "gui/widgets.h"

#define QUAVEL_ARRIVAL_BINS 32
#define QUAVEL_STATS_PERIOD_MS 1000

// What one repaint shows, copied from the client peer in one locked step.
struct quavel_stats_figures {
  float bins[QUAVEL_ARRIVAL_BINS] = {};
  unsigned jitter = 0;
  uint64_t recovered = 0;
  uint64_t damaged = 0;
  unsigned round_trip = 0;
  uint8_t port_order[15] = {};
  struct {
    unsigned level_min = 0, level_max = 0;
    int adjust = 0;
  } downlink, uplink;

  static quavel_stats_figures fromClient();
  QString networkLine() const;
  QString outputLine() const;
  QString inputLine() const;
  QString portLine() const;
  // Largest bin scaled to 1, or all zero when the largest is 1 or less.
  void normalise();
};

class QuavelStatsGraph : public QWidget {
 public:
  explicit QuavelStatsGraph(QWidget *parent = nullptr);
  QLabel labels[4];

 protected:
  void paintEvent(QPaintEvent *event) override;
};

class QuavelStats : public QuavelTWidget {
  Q_OBJECT
 public:
  explicit QuavelStats(QWidget *parent = nullptr);
  QGridLayout grid;
  QuavelStatsGraph graph;
  QTimer timer;

 public slots:
  void handle_timer();
};
