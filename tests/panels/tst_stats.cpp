// The STATS tab: the four lines and the arrival histogram graph.

#include <QtTest>

#include "gui/stats.h"
#include "panels_fixture.h"

// Puts known figures into the client, renders the stats graph into an image, then checks the label
// texts and single pixels of the drawing. The slots share one client and run in the order
// declared: beforeAnyData() needs the counters still untouched, and figures() leaves its values
// behind, so a later slot must set whatever it depends on. Label texts are read only after
// paint(), as no event loop runs inside a slot to refresh them.
class tst_stats : public QObject {
  Q_OBJECT
  QuavelStats *stats = nullptr;

  QImage paint() {
    QImage img(stats->graph.size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    stats->graph.render(&img);
    return img;
  }
  // A pixel left unpainted is transparent black with grey 0 and counts as dark, so a check for a
  // light pixel also proves that the background was drawn.
  static bool dark(const QImage &img, int x, int y) { return qGray(img.pixel(x, y)) < 64; }

 private slots:
  void initTestCase() {
    panels_make_client();
    stats = quavel_window->stats;
    stats->resize(640, 480);
    stats->grid.activate();  // the graph gets what the labels leave
    QVERIFY(stats->timer.isActive());
    QCOMPARE(stats->timer.interval(), 1000);
  }

  void beforeAnyData() {
    const QImage img = paint();
    QCOMPARE(stats->graph.labels[0].text(),
             QStringLiteral("Network :: 0 recovered and 0 damaged. Round trip time is 0ms+0ms"));
    QCOMPARE(
        stats->graph.labels[1].text(),
        QStringLiteral("Local audio input :: Buffer level is 0 and 0, adjusting 0 samples, 0 ms jitter."));
    QCOMPARE(
        stats->graph.labels[2].text(),
        QStringLiteral("Local audio output :: Buffer level is 0 and 0, adjusting 0 samples, 0 ms jitter."));
    QCOMPARE(stats->graph.labels[3].text(),
             QStringLiteral("Transmit port order :: 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14"));
    // A flat line along the bottom of a white frame.
    const int w = img.width(), h = img.height();
    QVERIFY(dark(img, w / 2, h - 17));
    for (int y = 24; y < h - 30; y += 7) QVERIFY2(!dark(img, w / 2, y), qPrintable(QString::number(y)));
    QCOMPARE(img.pixelColor(w / 2, h / 2), QColor(Qt::white));
    QVERIFY(dark(img, 16, h / 2));  // the frame
  }

  void figures() {
    {
      // The scope drops the lock before paint(), which leaves the drawing code free to take it.
      QMutexLocker locker(&quavel_client->lock);
      quavel_input_packetizer &in = quavel_client->input_pkt;
      for (float &b : in.arrival_bins) b = 1;
      in.arrival_bins[8] = 10;
      in.jitter = 3;
      in.recovered = 7;
      in.damaged = 2;
      quavel_client->output_pkt.round_trip = 12;
      for (int i = 0; i < 15; i++) quavel_client->output_pkt.port_order[i] = uint8_t(14 - i);
      // in_audio[0] shows up in the "output" line, label 2, and local_audio[0] in the "input"
      // line, label 1.
      quavel_client->in_audio[0].level_min = 100;
      quavel_client->in_audio[0].level_max = 340;
      quavel_client->local_audio[0].level_min = 500;
      quavel_client->local_audio[0].level_max = 200;  // below min: no adjustment shown
    }
    const QImage img = paint();
    QCOMPARE(stats->graph.labels[0].text(),
             QStringLiteral("Network :: 7 recovered and 2 damaged. Round trip time is 12ms+3ms"));
    // Minimum above maximum: nothing observed yet, shown as an empty buffer.
    QCOMPARE(
        stats->graph.labels[1].text(),
        QStringLiteral("Local audio input :: Buffer level is 0 and 0, adjusting 0 samples, 0 ms jitter."));
    QVERIFY(stats->graph.labels[2].text().startsWith(
        QStringLiteral("Local audio output :: Buffer level is 100 and 340")));
    // The spread of 340 - 100 = 240 samples is 5 ms at 48 samples per millisecond. The adjustment
    // figure is left open.
    QVERIFY(stats->graph.labels[2].text().endsWith(QStringLiteral(" samples, 5 ms jitter.")));
    QCOMPARE(stats->graph.labels[3].text(),
             QStringLiteral("Transmit port order :: 14,13,12,11,10,9,8,7,6,5,4,3,2,1,0"));
    // Bin 8 reaches the top of the scale, its neighbours a tenth of it.
    const int w = img.width(), h = img.height();
    // The 32 bins share the width between two 16-pixel margins. With w = 640 and h = 400, step is
    // 19, d is 10 and the full bar height is 338, so bin 8 is probed at (177, 45) and bin 20 at
    // (405, 350).
    const double step = (w - 32) / 32.0;
    const int d = (h + 7) / 40;
    const int x8 = 16 + int(8 * step + step / 2);
    QVERIFY(dark(img, x8, h - 17 - (h - 32 - 3 * d)));
    const int x20 = 16 + int(20 * step + step / 2);
    QVERIFY(dark(img, x20, h - 17 - int(0.1f * (h - 32 - 3 * d))));
    QVERIFY(!dark(img, x20, h / 2));
  }

  void smallPeakDrawnFlat() {
    {
      QMutexLocker locker(&quavel_client->lock);
      for (float &b : quavel_client->input_pkt.arrival_bins) b = 0;
      // A highest count of 1 must not be stretched to full height as the 10 in figures() was.
      quavel_client->input_pkt.arrival_bins[4] = 1;
    }
    const QImage img = paint();
    const int w = img.width(), h = img.height();
    const double step = (w - 32) / 32.0;
    const int x4 = 16 + int(4 * step + step / 2);
    QVERIFY(dark(img, x4, h - 17));
    QVERIFY(!dark(img, x4, h / 2));
  }
};

QTEST_MAIN(tst_stats)
#include "tst_stats.moc"
