#include <QtTest>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "audiobuffer/audio_buffer.h"

namespace {

constexpr size_t CAP = QUAVEL_AUDIO_BUFFER_SIZE;
constexpr double PI = 3.14159265358979323846;

// Stored content, oldest first, without disturbing the buffer.
std::vector<float> stored(const quavel_audio_buffer &b) {
  std::vector<float> v(b.total);
  for (size_t i = 0; i < b.total; i++) v[i] = b.samples[(b.read_pos + i) % CAP];
  return v;
}

// A buffer holding exactly `content` (the start-up fade already spent), with
// the ring's read position at `read_pos`, so that content may wrap.
void fill(quavel_audio_buffer &b, const std::vector<float> &content, size_t read_pos) {
  // Spend the start-up fade, then move the ring to the wanted read position.
  std::vector<float> pad(1000, 0.0f);
  size_t skip = read_pos < 48 ? read_pos + CAP : read_pos;
  while (skip > 0) {
    const size_t n = std::min(skip, pad.size());
    b.addSamples(pad.data(), n);
    b.remSamples(pad.data(), n);
    skip -= n;
  }
  b.addSamples(content.data(), content.size());
  QCOMPARE(b.read_pos, uint64_t(read_pos % CAP));
  QCOMPARE(b.total, uint64_t(content.size()));
}

void set_window(quavel_audio_buffer &b, uint16_t jitter, uint16_t lmin, uint16_t lmax) {
  b.jitter = jitter;
  b.level_min = lmin;
  b.level_max = lmax;
}

float sine(double freq, double amp, uint64_t n) { return float(amp * std::sin(2 * PI * freq * double(n) / 48000.0)); }

// The largest step between neighbouring samples of a sine of this frequency and amplitude.
double sine_step(double freq, double amp) { return 2 * amp * std::sin(PI * freq / 48000.0); }

}  // namespace

class tst_audio_buffer : public QObject {
  Q_OBJECT

 private slots:
  void jitterSamples_data();
  void jitterSamples();
  void freshRead();
  void fadeIn();
  void overflow();
  void concealCapacity();
  void adjustBuffer_data();
  void adjustBuffer();
  void adjustShrinkAverages();
  void window_data();
  void window();
  void deferredAdjust();
  void requestWithoutChange();
  void concealDc_data();
  void concealDc();
  void concealPeriodic_data();
  void concealPeriodic();
  void clearKeepsJitter();
  void clockDrift_data();
  void clockDrift();
  void dropout_data();
  void dropout();
};

void tst_audio_buffer::jitterSamples_data() {
  QTest::addColumn<int>("ms");
  QTest::addColumn<int>("samples");
  QTest::newRow("0 ms gives 4 ms") << 0 << 192;
  QTest::newRow("negative") << -5 << 192;
  QTest::newRow("4 ms") << 4 << 192;
  QTest::newRow("5 ms") << 5 << 240;
  QTest::newRow("8 ms") << 8 << 384;
  QTest::newRow("16 ms") << 16 << 768;
  QTest::newRow("17 ms") << 17 << 768;
  QTest::newRow("huge") << INT_MAX << 768;
}

void tst_audio_buffer::jitterSamples() {
  QFETCH(int, ms);
  QFETCH(int, samples);
  QCOMPARE(int(quavel_jitter_samples(ms)), samples);
}

void tst_audio_buffer::freshRead() {
  quavel_audio_buffer b;
  float out[10];
  memset(out, 0x7f, sizeof(out));
  b.remSamples(out, 10);
  for (float x : out) QCOMPARE(x, 0.0f);
  QCOMPARE(b.total, uint64_t(38));
  QCOMPARE(b.level_pos, uint16_t(1));
  QCOMPARE(b.levels[0], uint16_t(0));
  QCOMPARE(b.level_min, uint16_t(0));
  QCOMPARE(b.level_max, uint16_t(0));
}

void tst_audio_buffer::fadeIn() {
  quavel_audio_buffer b;
  std::vector<float> in(100);
  for (size_t i = 0; i < in.size(); i++) in[i] = 0.25f + 0.01f * float(i);
  // Odd pieces: the fade must run across calls, not restart per call.
  b.addSamples(in.data(), 7);
  b.addSamples(in.data() + 7, 60);
  b.addSamples(in.data() + 67, 33);
  const std::vector<float> got = stored(b);
  QCOMPARE(got.size(), in.size());
  QCOMPARE(got[0], 0.0f);
  for (size_t i = 0; i < 48; i++) {
    const float f = float(48 - i) / 48.0f;
    QCOMPARE(got[i], in[i] - f * in[i]);
  }
  QCOMPARE(got[47], in[47] - in[47] / 48.0f);
  for (size_t i = 48; i < in.size(); i++) QCOMPARE(got[i], in[i]);
  QCOMPARE(b.fade, uint16_t(0));
}

void tst_audio_buffer::overflow() {
  quavel_audio_buffer b;
  std::vector<float> in(2000);
  for (size_t i = 0; i < in.size(); i++) in[i] = float(i);
  b.addSamples(in.data(), in.size());
  QCOMPARE(b.total, uint64_t(CAP));
  QCOMPARE(b.samples[CAP - 1], in[CAP - 1]);
  // A full buffer takes nothing more.
  b.addSamples(in.data(), 10);
  QCOMPARE(b.total, uint64_t(CAP));
  QCOMPARE(b.samples[0], 0.0f);
  QCOMPARE(b.history[(b.history_pos + 47) % 48], in[CAP - 1]);
}

// A silence message may ask for more than fits: the ring takes what it can.
void tst_audio_buffer::concealCapacity() {
  quavel_audio_buffer b;
  std::vector<float> in(1000, 0.25f);
  b.addSamples(in.data(), in.size());
  QCOMPARE(b.fade, uint16_t(0));
  b.concealSamples(2000);
  QCOMPARE(b.total, uint64_t(CAP));
  QCOMPARE(b.fade, uint16_t(48));
  b.concealSamples(72);
  QCOMPARE(b.total, uint64_t(CAP));
  // What was stored before stays in front.
  std::vector<float> out(1000);
  b.remSamples(out.data(), out.size());
  QCOMPARE(out[48], 0.25f);
  QCOMPARE(out[999], 0.25f);
}

void tst_audio_buffer::adjustBuffer_data() {
  QTest::addColumn<int>("stored");
  QTest::addColumn<int>("readPos");
  QTest::addColumn<int>("adjust");
  QTest::addColumn<int>("expected");
  QTest::newRow("zero adjust") << 100 << 0 << 0 << 100;
  QTest::newRow("empty") << 0 << 0 << -10 << 0;
  QTest::newRow("result 1 refused") << 100 << 0 << 99 << 100;
  QTest::newRow("result 2") << 100 << 0 << 98 << 2;
  QTest::newRow("result 1537 refused") << 100 << 0 << -1437 << 100;
  QTest::newRow("result 1536") << 100 << 0 << -1436 << 1536;
  QTest::newRow("halve") << 100 << 0 << 50 << 50;
  QTest::newRow("halve wrapped") << 100 << 1490 << 50 << 50;
  QTest::newRow("stretch wrapped") << 300 << 1400 << -92 << 392;
  QTest::newRow("shrink full") << 1536 << 700 << 408 << 1128;
}

// Whatever the length, the content keeps its order and end points: on a ramp
// the stretched content is again a non-decreasing ramp ending on the newest sample.
void tst_audio_buffer::adjustBuffer() {
  QFETCH(int, stored);
  QFETCH(int, readPos);
  QFETCH(int, adjust);
  QFETCH(int, expected);
  quavel_audio_buffer b;
  std::vector<float> ramp(stored);
  for (int i = 0; i < stored; i++) ramp[i] = float(i);
  fill(b, ramp, readPos);
  const std::vector<float> before = ::stored(b);
  b.doAdjustBuffer(adjust);
  QCOMPARE(b.total, uint64_t(expected));
  const std::vector<float> after = ::stored(b);
  if (expected == stored) {
    QVERIFY(after == before);
    return;
  }
  QCOMPARE(b.read_pos, uint64_t(0));
  QCOMPARE(after.back(), ramp.back());
  for (size_t i = 1; i < after.size(); i++) QVERIFY2(after[i] >= after[i - 1], qPrintable(QString::number(i)));
  if (adjust < 0) QCOMPARE(after.front(), ramp.front());
}

void tst_audio_buffer::adjustShrinkAverages() {
  quavel_audio_buffer b;
  std::vector<float> c(100);
  for (size_t i = 0; i < c.size(); i++) c[i] = float((i * 37) % 11) - 5.0f;
  fill(b, c, 0);
  b.doAdjustBuffer(50);
  const std::vector<float> out = stored(b);
  QCOMPARE(out.size(), size_t(50));
  QCOMPARE(out[49], c[99]);
  for (size_t i = 0; i < 49; i++) {
    const size_t s = 99 * i / 49, e = 99 * (i + 1) / 49;
    QCOMPARE(e - s, size_t(i == 48 ? 3 : 2));
    float sum = 0;
    for (size_t j = s; j < e; j++) sum += c[j];
    QCOMPARE(out[i], sum / float(e - s));
  }
}

void tst_audio_buffer::window_data() {
  QTest::addColumn<int>("jitter");
  QTest::addColumn<int>("lmin");
  QTest::addColumn<int>("lmax");
  QTest::addColumn<int>("pending");
  QTest::addColumn<int>("state");
  const int low = quavel_audio_buffer::low, ok = quavel_audio_buffer::ok, high = quavel_audio_buffer::high;
  QTest::newRow("nothing observed") << 384 << 1536 << 0 << 0 << ok;
  QTest::newRow("runs low") << 384 << 100 << 300 << -92 << low;
  QTest::newRow("spread wins, inside margin") << 192 << 200 << 500 << 0 << ok;
  QTest::newRow("insert bounded by capacity") << 768 << 0 << 1500 << -36 << low;
  QTest::newRow("runs high") << 192 << 400 << 420 << 228 << high;
  QTest::newRow("high by maximum only") << 192 << 400 << 900 << 150 << ok;
  QTest::newRow("low margin edge") << 384 << 240 << 300 << 0 << ok;
  QTest::newRow("just low") << 384 << 239 << 300 << 0 << low;
}

void tst_audio_buffer::window() {
  QFETCH(int, jitter);
  QFETCH(int, lmin);
  QFETCH(int, lmax);
  QFETCH(int, pending);
  QFETCH(int, state);
  quavel_audio_buffer b;
  set_window(b, uint16_t(jitter), uint16_t(lmin), uint16_t(lmax));
  QCOMPARE(b.pendingAdjust(), pending);
  QCOMPARE(int(b.fillState()), state);
}

// A request waits for a read that finds the level at least half way up the
// observed range, and is carried out exactly then.
void tst_audio_buffer::deferredAdjust() {
  quavel_audio_buffer b;
  b.jitter = 192;
  for (auto &l : b.levels) l = 600;
  b.level_min = b.level_max = 600;
  std::vector<float> in(800, 0.5f), out(48);
  b.addSamples(in.data(), 200);
  b.requestAdjust();

  b.remSamples(out.data(), 48);  // window now 152..600, mid 376 > 200
  QCOMPARE(b.level_min, uint16_t(152));
  QCOMPARE(b.level_max, uint16_t(600));
  QVERIFY(b.adjust_request);
  QCOMPARE(b.total, uint64_t(152));

  b.addSamples(in.data(), 600);  // 752: window 152..752, mid 452
  b.remSamples(out.data(), 48);
  QVERIFY(!b.adjust_request);
  // At the read: w = max(192, 600) = 600, h = 300, level_min 152 < 300: insert 148.
  QCOMPARE(b.total, uint64_t(752 + 148 - 48));
}

void tst_audio_buffer::requestWithoutChange() {
  quavel_audio_buffer b;
  b.jitter = 384;
  std::vector<float> in(400, 0.1f), out(48);
  for (auto &l : b.levels) l = 300;
  b.level_min = b.level_max = 300;
  b.addSamples(in.data(), 300);
  b.requestAdjust();
  b.remSamples(out.data(), 48);  // window 252..300, h 192: nothing to do
  QVERIFY(!b.adjust_request);
  QCOMPARE(b.total, uint64_t(252));
}

void tst_audio_buffer::concealDc_data() {
  QTest::addColumn<float>("value");
  QTest::addColumn<int>("lastChunk");
  QTest::newRow("silence") << 0.0f << 48;
  QTest::newRow("dc") << 0.5f << 48;
  QTest::newRow("negative dc, history rotated") << -0.25f << 13;
}

void tst_audio_buffer::concealDc() {
  QFETCH(float, value);
  QFETCH(int, lastChunk);
  quavel_audio_buffer b;
  std::vector<float> in(96 + lastChunk, value), out(in.size());
  b.addSamples(in.data(), 96);
  b.addSamples(in.data() + 96, lastChunk);
  b.remSamples(out.data(), in.size());
  QCOMPARE(b.total, uint64_t(0));

  b.remSamples(out.data(), 48);  // empty: conceals 48
  float g = 1.0f;
  for (size_t j = 0; j < 48; j++) {
    g = g - g / 6000.0f;
    QCOMPARE(out[j], value * g);
  }
  for (float h : b.history) QCOMPARE(h, value * g);
  QCOMPARE(b.fade, uint16_t(48));
  QCOMPARE(b.total, uint64_t(0));
}

void tst_audio_buffer::concealPeriodic_data() {
  QTest::addColumn<int>("historyPos");
  QTest::newRow("history from slot 0") << 0;
  QTest::newRow("history from slot 7") << 7;
  QTest::newRow("history from slot 24") << 24;
}

// A history with 6 mean crossings is continued as a waveform of period 96 / 6
// = 16 samples made of its own amplitudes, starting next to the latest sample.
void tst_audio_buffer::concealPeriodic() {
  QFETCH(int, historyPos);
  quavel_audio_buffer b;
  const double amp = 0.5;
  // Three periods of 16 samples, starting near a peak so that all 6 crossings
  // lie inside the 48 slots.
  for (size_t k = 0; k < 48; k++) b.history[k] = float(amp * std::cos(2 * PI * (double(k) + 0.3) / 16.0));
  b.history_pos = uint16_t(historyPos);
  const std::vector<float> amplitudes(b.history, b.history + 48);
  const float latest = b.history[(historyPos + 47) % 48];

  std::vector<float> c(96);
  b.remSamples(c.data(), 96);  // empty: two concealments of 48
  float g = 1.0f;
  std::vector<float> gains(48);
  for (auto &x : gains) x = g = g - g / 6000.0f;
  for (size_t j = 0; j < 32; j++) QCOMPARE(c[j + 16] / gains[j + 16], c[j] / gains[j]);
  for (size_t k = 0; k < 48; k++) QCOMPARE(b.history[(k + 16) % 48], b.history[k]);
  // Made of the amplitudes of the last millisecond.
  for (size_t j = 0; j < 48; j++) {
    const float v = c[j] / gains[j];
    bool found = false;
    for (float a : amplitudes) found = found || std::fabs(a - v) <= 1e-6f;
    QVERIFY2(found, qPrintable(QString::number(j)));
  }
  // Continues from the latest sample without a step larger than the signal's own.
  const double step = sine_step(3000, amp) * 1.01;
  QVERIFY2(std::fabs(c[0] - latest) <= step, qPrintable(QString("%1 -> %2").arg(latest).arg(c[0])));
  for (size_t j = 1; j < c.size(); j++) QVERIFY2(std::fabs(c[j] - c[j - 1]) <= step, qPrintable(QString::number(j)));
}

void tst_audio_buffer::clearKeepsJitter() {
  quavel_audio_buffer b, fresh;
  b.jitter = 576;
  std::vector<float> in(700, 0.3f), out(100);
  b.addSamples(in.data(), in.size());
  b.remSamples(out.data(), out.size());
  b.requestAdjust();
  b.concealSamples(100);
  b.clear();
  QCOMPARE(b.jitter, uint16_t(576));
  b.jitter = fresh.jitter;
  QVERIFY(memcmp(b.samples, fresh.samples, sizeof(b.samples)) == 0);
  QVERIFY(memcmp(b.history, fresh.history, sizeof(b.history)) == 0);
  QVERIFY(memcmp(b.levels, fresh.levels, sizeof(b.levels)) == 0);
  QCOMPARE(b.read_pos, uint64_t(0));
  QCOMPARE(b.total, uint64_t(0));
  QCOMPARE(b.fade, uint16_t(48));
  QCOMPARE(b.history_pos, uint16_t(0));
  QCOMPARE(b.level_pos, uint16_t(0));
  QCOMPARE(b.level_max, uint16_t(0));
  QCOMPARE(b.level_min, uint16_t(1536));
  QVERIFY(!b.adjust_request);
}

void tst_audio_buffer::clockDrift_data() {
  QTest::addColumn<double>("drift");
  QTest::addColumn<int>("jitter");
  for (int jitter : {192, 384, 768}) {
    QTest::addRow("producer 0.1%% fast, jitter %d", jitter) << 0.001 << jitter;
    QTest::addRow("producer 0.1%% slow, jitter %d", jitter) << -0.001 << jitter;
  }
}

// The client's local input path for a minute of simulated time: the sound card
// adds 64-sample periods on its own clock, the 1 ms tick takes 48 samples, trims
// its period from fillState() and requests an adjustment every 16384 ticks.
void tst_audio_buffer::clockDrift() {
  QFETCH(double, drift);
  QFETCH(int, jitter);
  const double amp = 0.5, freq = 1000;
  const int64_t period_ns = llround(64 * 1e9 / 48000.0 / (1.0 + drift));
  const int64_t end_ns = 60LL * 1000000000LL;
  const int64_t settle_ns = 5LL * 1000000000LL;

  quavel_audio_buffer b;
  b.jitter = uint16_t(jitter);
  uint64_t produced = 0;
  uint16_t ticks = 0;
  int64_t next_period = 0, next_tick = 0;
  float card[64], tick[48];
  float last = 0, last2 = 0;
  uint64_t count = 0;
  double max_step = 0, max_jump = 0;
  uint64_t min_total = CAP, max_total = 0, underruns = 0, adjustments = 0;
  const double h = std::max(jitter, 0) / 2.0;

  while (next_tick < end_ns) {
    if (next_period <= next_tick) {
      for (float &x : card) x = sine(freq, amp, produced++);
      QVERIFY2(b.total + 64 <= CAP, "overflow");
      b.addSamples(card, 64);
      next_period += period_ns;
      continue;
    }
    const bool settled = next_tick >= settle_ns;
    if (settled) {
      min_total = std::min<uint64_t>(min_total, b.total);
      max_total = std::max<uint64_t>(max_total, b.total);
      if (b.total < 48) underruns++;
    }
    const bool requested = b.adjust_request;
    b.remSamples(tick, 48);
    if (requested && !b.adjust_request) adjustments++;
    for (float x : tick) {
      if (count >= 2 && settled) {
        max_step = std::max(max_step, double(std::fabs(x - last)));
        max_jump = std::max(max_jump, double(std::fabs(x - 2 * last + last2)));
      }
      last2 = last;
      last = x;
      count++;
    }
    const auto state = b.fillState();
    const int trim = state == quavel_audio_buffer::low ? 1 : state == quavel_audio_buffer::high ? -1 : 0;
    next_tick += trim < 0 ? 999000 : trim > 0 ? 1001000 : 1000000;
    ticks++;
    if ((ticks & 16383) == 0) b.requestAdjust();
  }

  const QString info = QString("fill %1..%2, underruns %3, adjustments %4, step %5, window %6..%7")
                           .arg(min_total)
                           .arg(max_total)
                           .arg(underruns)
                           .arg(adjustments)
                           .arg(max_step)
                           .arg(b.level_min)
                           .arg(b.level_max) + QString(" jump %1").arg(max_jump);
  QVERIFY2(underruns == 0, qPrintable(info));
  QVERIFY2(adjustments >= 3, qPrintable(info));
  // The trim keeps the trough near half the window and below the "high" margin.
  QVERIFY2(double(b.level_min) + 96 >= h && double(b.level_min) <= 3 * h + 48 + 64, qPrintable(info));
  QVERIFY2(max_total <= uint64_t(4 * h + 64 + 96), qPrintable(info));
  // No discontinuity: no sample leaves the local trend (the second difference)
  // by as much as one step of the sine. A shrinking adjustment plays the
  // content faster for a few milliseconds, so plain steps may grow by the
  // compression ratio, which the window keeps below 3.
  const double own = sine_step(freq * (1.0 + drift), amp);
  QVERIFY2(max_jump <= own, qPrintable(info));
  QVERIFY2(max_step <= 3 * own, qPrintable(info));
}

void tst_audio_buffer::dropout_data() {
  QTest::addColumn<int>("chunk");
  QTest::newRow("48-sample blocks") << 48;
  QTest::newRow("64-sample periods") << 64;
  QTest::newRow("72-sample datagrams") << 72;
  QTest::newRow("32-sample periods") << 32;
}

// A 20 ms hole in the producer: the consumer hears a continuation of the sine,
// then a cross-fade back to it, and never a step that the sine does not make.
void tst_audio_buffer::dropout() {
  QFETCH(int, chunk);
  const double amp = 0.5, freq = 1000;
  quavel_audio_buffer b;
  b.jitter = 384;
  std::vector<float> block(chunk), out(48);
  std::vector<float> heard;
  uint64_t produced = 0, produced_time = 0;
  const uint64_t hole_start = 1000 * 48, hole_end = 1020 * 48;  // samples of producer time

  for (uint64_t tick = 0; tick < 1200; tick++) {
    // Producer: whole blocks as their time comes, at the consumer's rate.
    while (produced_time + chunk <= (tick + 8) * 48) {
      for (int i = 0; i < chunk; i++) block[i] = sine(freq, amp, produced_time + i);
      if (produced_time < hole_start || produced_time >= hole_end) {
        b.addSamples(block.data(), chunk);
        produced += chunk;
      }
      produced_time += chunk;
    }
    b.remSamples(out.data(), 48);
    heard.insert(heard.end(), out.begin(), out.end());
  }

  // Skip the start-up fade-in; then check every step.
  const double limit = sine_step(freq, amp) * (1.0 + 48.0 / 96.0 * 0.75);
  double max_step = 0;
  size_t at = 0;
  for (size_t i = 200 * 48; i < heard.size(); i++) {
    const double s = std::fabs(heard[i] - heard[i - 1]);
    if (s > max_step) max_step = s, at = i;
  }
  QVERIFY2(max_step <= limit, qPrintable(QString("step %1 at %2 (limit %3)").arg(max_step).arg(at).arg(limit)));

  // The hole was filled with sound, not silence, and the sine came back.
  auto rms = [&](size_t from, size_t n) {
    double s = 0;
    for (size_t i = from; i < from + n; i++) s += double(heard[i]) * heard[i];
    return std::sqrt(s / double(n));
  };
  const double full = amp / std::sqrt(2.0);
  QVERIFY2(rms(1012 * 48, 5 * 48) > 0.5 * full, qPrintable(QString::number(rms(1012 * 48, 5 * 48))));
  QVERIFY(std::fabs(rms(1150 * 48, 48 * 40) - full) < 0.01);
}

QTEST_APPLESS_MAIN(tst_audio_buffer)
#include "tst_audio_buffer.moc"
