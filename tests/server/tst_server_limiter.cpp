// The output limiter and the gain-step law of the personal mix.

#include <QtTest>
#include <cmath>
#include <limits>
#include <vector>

#include "core/limiter.h"
#include "peer/server_peer.h"

// The limiter works in place on two channel arrays and carries its peak from call to call through
// a reference, so the tests check samples and peak together. The gain steps are a separate
// table-driven check.
class tst_server_limiter : public QObject {
  Q_OBJECT
 private slots:
  void pair_data();
  void pair();
  void decays_to_threshold();
  void gain_steps_data();
  void gain_steps();
};

void tst_server_limiter::pair_data() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  QTest::addColumn<float>("peak");
  QTest::addColumn<float>("left");
  QTest::addColumn<float>("right");
  QTest::addColumn<float>("out_left");
  QTest::addColumn<float>("out_right");
  QTest::addColumn<float>("out_peak");

  QTest::newRow("below threshold passes") << 0.0f << 0.5f << -0.3f << 0.5f << -0.3f << 0.5f;
  QTest::newRow("peak keeps the larger") << 0.7f << 0.5f << -0.3f << 0.5f << -0.3f << 0.7f;
  QTest::newRow("NaN sample becomes 0") << 0.0f << nan << 0.25f << 0.0f << 0.25f << 0.25f;
  QTest::newRow("infinite sample becomes 0") << 0.0f << 0.25f << -inf << 0.25f << 0.0f << 0.25f;
  QTest::newRow("NaN peak restarts") << nan << 0.5f << 0.1f << 0.5f << 0.1f << 0.5f;
  QTest::newRow("infinite peak restarts") << inf << 0.5f << 0.1f << 0.5f << 0.1f << 0.5f;
  // The gain is 0.9 / peak once the peak exceeds 0.9. Here the peak is 1.8, so both channels are
  // halved, which keeps their balance. The peak then loses 1/48000 of itself per frame: 1.8
  // becomes 1.7999625.
  QTest::newRow("loud pair scaled to 0.9")
      << 0.0f << 1.8f << -0.9f << 0.9f << -0.45f << 1.8f + 1.8f / -48000.0f;
  QTest::newRow("held peak scales a quiet pair")
      << 1.8f << 0.9f << 0.0f << 0.45f << 0.0f << 1.8f + 1.8f / -48000.0f;
}

void tst_server_limiter::pair() {
  QFETCH(float, peak);
  QFETCH(float, left);
  QFETCH(float, right);
  QFETCH(float, out_left);
  QFETCH(float, out_right);
  QFETCH(float, out_peak);
  // A length of 1 makes a single frame, so the peak shows exactly one decay step or none.
  quavel_limit(&left, &right, 1, peak);
  QCOMPARE(left, out_left);
  QCOMPARE(right, out_right);
  QCOMPARE(peak, out_peak);
}

void tst_server_limiter::decays_to_threshold() {
  // After a burst the gain comes back with a one-second time constant and the
  // peak stops decaying at the threshold.
  float peak = 1.8f;
  std::vector<float> l(48000, 0.5f), r(48000, 0.5f);
  quavel_limit(l.data(), r.data(), l.size(), peak);
  // The last decay step starts just above 0.9 and takes off about 0.00002, so the peak ends
  // slightly below the threshold. From 1.8 this needs about 48000 * ln 2, or 33271 frames, which
  // fits in the 48000 given.
  QVERIFY(peak <= 0.9f && peak > 0.8999f);
  QVERIFY(std::fabs(l[0] - 0.25f) < 1e-4f);     // 0.5 / 1.8 * 0.9
  // Halfway the peak is near 1.8 * e^-0.5 = 1.092, so the output is about 0.5 * 0.9 / 1.092 =
  // 0.412.
  QVERIFY(l[24000] > l[0] && l[24000] < 0.5f);  // recovering
  QCOMPARE(l.back(), 0.5f);                     // unity again
  for (float v : l) QVERIFY(std::fabs(v) <= 0.9f);
}

void tst_server_limiter::gain_steps_data() {
  QTest::addColumn<int>("step");
  QTest::addColumn<int>("factor");
  // The factor is 256 * 2^(step / 2) with the fraction dropped: step 15 gives 46340.95 and so
  // 46340, step -15 gives 1.41 and so 1. Two steps double the gain.
  QTest::newRow("-16") << -16 << 1;
  QTest::newRow("-15") << -15 << 1;
  QTest::newRow("-1") << -1 << 181;
  QTest::newRow("0 is unity") << 0 << 256;
  QTest::newRow("+1") << 1 << 362;
  QTest::newRow("+2") << 2 << 512;
  QTest::newRow("+15") << 15 << 46340;
}

// The step is a five-bit two's complement number: -1 & 31 is 31, which shifted by 3 gives 248, and
// the inner loop then tries 248 to 255.
void tst_server_limiter::gain_steps() {
  QFETCH(int, step);
  QFETCH(int, factor);
  // The step sits in bits 3..7; the low bits (mute, solo, invert) do not
  // change it.
  for (uint8_t low = 0; low < 8; low++)
    QCOMPARE(quavel_gain_step_factor(uint8_t(((step & 31) << 3) | low)), factor);
}

QTEST_GUILESS_MAIN(tst_server_limiter)
#include "tst_server_limiter.moc"
