/*
 * Turns the client peer's link and buffer counters into four text lines and a graph of arrival
 * bins. The timer only requests a repaint; the paint event takes a fresh copy of the figures,
 * fills the labels and draws the graph. The copy is made under the peer's lock, and formatting and
 * drawing use the copy after the lock is released.
 */
#include "gui/stats.h"

#include <QMutexLocker>
#include <QPainter>

#include "peer/client_peer.h"

quavel_stats_figures quavel_stats_figures::fromClient() {
  quavel_stats_figures f;
  // Without a client the result is this identity order, 0 to 14, with the other figures at zero.
  for (unsigned i = 0; i < 15; i++) f.port_order[i] = uint8_t(i);
  if (quavel_client == nullptr) return f;
  QMutexLocker locker(&quavel_client->lock);
  const quavel_input_packetizer &in = quavel_client->input_pkt;
  for (unsigned i = 0; i < QUAVEL_ARRIVAL_BINS; i++) f.bins[i] = in.arrival_bins[i];
  f.jitter = in.jitter;
  f.recovered = in.recovered;
  f.damaged = in.damaged;
  f.round_trip = quavel_client->output_pkt.round_trip;
  for (unsigned i = 0; i < 15; i++) f.port_order[i] = quavel_client->output_pkt.port_order[i];
  const quavel_audio_buffer &down = quavel_client->in_audio[0];
  const quavel_audio_buffer &up = quavel_client->local_audio[0];
  // A buffer that has not been read yet keeps its minimum above its maximum;
  // it shows as empty rather than as a negative spread.
  auto levels = [](const quavel_audio_buffer &b) -> decltype(f.uplink) {
    if (b.level_max < b.level_min) return {0, 0, 0};
    return {b.level_min, b.level_max, b.pendingAdjust()};
  };
  f.downlink = levels(down);
  f.uplink = levels(up);
  return f;
}

QString quavel_stats_figures::networkLine() const {
  return QWidget::tr("Network :: %1 recovered and %2 damaged. Round trip time is %3ms+%4ms")
      .arg(recovered)
      .arg(damaged)
      .arg(round_trip)
      .arg(jitter);
}

// The last figure is the spread between the two levels, divided by 48 and rounded up. Levels 100
// and 196 give (96 + 47) / 48 = 2, while 100 and 197 give 144 / 48 = 3.
static QString buffer_line(const char *what, unsigned lo, unsigned hi, int adjust) {
  return QWidget::tr("%1 :: Buffer level is %2 and %3, adjusting %4 samples, %5 ms jitter.")
      .arg(QWidget::tr(what))
      .arg(lo)
      .arg(hi)
      .arg(adjust)
      .arg((int(hi) - int(lo) + 47) / 48);
}

QString quavel_stats_figures::outputLine() const {
  return buffer_line("Local audio output", downlink.level_min, downlink.level_max, downlink.adjust);
}

QString quavel_stats_figures::inputLine() const {
  return buffer_line("Local audio input", uplink.level_min, uplink.level_max, uplink.adjust);
}

QString quavel_stats_figures::portLine() const {
  QStringList parts;
  for (unsigned i = 0; i < 15; i++) parts << QString::number(port_order[i]);
  return QWidget::tr("Transmit port order :: ") + parts.join(QLatin1Char(','));
}

void quavel_stats_figures::normalise() {
  unsigned top = 0;
  for (unsigned i = 1; i < QUAVEL_ARRIVAL_BINS; i++) {
    if (bins[i] > bins[top]) top = i;
  }
  // Copied before the loop, because bins[top] itself becomes 1 on the way. Bins of 2, 8 and 4 turn
  // into 0.25, 1 and 0.5.
  const float peak = bins[top];
  for (unsigned i = 0; i < QUAVEL_ARRIVAL_BINS; i++) bins[i] = peak > 1.0f ? bins[i] / peak : 0.0f;
}

QuavelStatsGraph::QuavelStatsGraph(QWidget *parent) : QWidget(parent) {}

void QuavelStatsGraph::paintEvent(QPaintEvent *) {
  quavel_stats_figures f = quavel_stats_figures::fromClient();
  labels[0].setText(f.networkLine());
  labels[1].setText(f.inputLine());
  labels[2].setText(f.outputLine());
  labels[3].setText(f.portLine());

  const int w = width();
  const int h = height();
  // QRect corners are inclusive, so this leaves 16 pixels free on each side: a width of 300 gives
  // columns 16 to 283, which is 268 wide.
  const QRect frame(QPoint(16, 16), QPoint(w - 17, h - 17));
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillRect(frame, Qt::white);

  // The dot size grows with the height, and three dots of headroom keep the peak below the frame's
  // top. For h = 300, d is 7 and v is 268 - 21 = 247, so a full bin lands at y = 36.
  const int d = (h + 7) / 40;
  const int big_h = h - 32;
  const int v = big_h - 3 * d;
  const double step = double(w - 32) / QUAVEL_ARRIVAL_BINS;
  f.normalise();

  QPen dot(Qt::black, d, Qt::SolidLine, Qt::RoundCap);
  QPen line(Qt::black, 2, Qt::SolidLine, Qt::SquareCap);
  QPoint prev;
  for (int i = 0; i < QUAVEL_ARRIVAL_BINS; i++) {
    // Points sit in the middle of their column. At w = 352 the step is 10, so bin 0 is at x = 21
    // and bin 31 at x = 331.
    const QPoint pt(16 + int(i * step + step / 2), h - 17 - int(f.bins[i] * v));
    if (i == 0) prev = pt;
    p.setPen(dot);
    p.drawPoint(pt);
    p.setPen(line);
    p.drawLine(prev, pt);
    prev = pt;
  }
  // The frame is drawn last, so it lies on top of the curve.
  p.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::SquareCap));
  p.setBrush(Qt::NoBrush);
  p.drawRect(frame);
}

QuavelStats::QuavelStats(QWidget *parent) : QuavelTWidget(parent), grid(this) {
  // The labels are members of the graph, but the grid makes them children of this panel; the
  // graph's paint event just sets their text.
  for (int i = 0; i < 4; i++) grid.addWidget(&graph.labels[i], i, 0);
  grid.addWidget(&graph, 4, 0);
  grid.setRowStretch(4, 1);
  connect(&timer, SIGNAL(timeout()), this, SLOT(handle_timer()));
  timer.start(QUAVEL_STATS_PERIOD_MS);
}

// A hidden graph gets no paint event, so the peer's lock is not taken while the tab is out of
// view.
void QuavelStats::handle_timer() { graph.update(); }
