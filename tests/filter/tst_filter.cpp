/*
 * Checks the text parser, the two convolution routines and the stereo audio path of quavel_filter
 * against known numbers, at 48 samples per millisecond. The helpers at the top build texts, feed
 * signals through a filter in blocks, and reduce the result to a kernel, an impulse response or a
 * gain at one frequency. Most tests follow the order the filter itself needs: init with a text,
 * then doAudio on successive blocks, then a look at the samples or at the filter's public fields.
 * Signals come from seeded noise, so two filters can be given identical input and compared sample
 * by sample.
 */
#include <QtTest>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "filter/filter.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The first line gives a delay and a filter length, the later lines pairs of frequency and
// amplitude. 2.0 ms is 96 samples, from which the filter takes 64 taps and puts the other 32
// samples into the delay. All three presets share this header, so switching between them changes
// neither size.
const char *const LOW_PASS = "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n";
const char *const HIGH_PASS = "filtersize 0.0ms 2.0ms\nnorm\n150 0\n1000 1\n";
const char *const BAND_PASS = "filtersize 0.0ms 2.0ms\nnorm\n250 0\n500 1\n1000 1\n2000 0\n";

// Builds 31 points of equal amplitude, which should give a flat response. The text comes to 232
// bytes, so it still fits within the 255 bytes that init reads; adding more points could push the
// last ones out of reach.
QByteArray default_text() {
  QByteArray t = "filtersize 0.0ms 2.0ms\nnormalize\n";
  for (const char *f : {"20", "25", "31.5", "40", "50", "63", "80", "100", "125", "160", "200", "250", "315", "400",
                        "500", "630", "800", "1000", "1250", "1600", "2000", "2500", "3150", "4000", "5000", "6300",
                        "8000", "10000", "12500", "16000", "20000"})
    t += QByteArray(f) + " 1\n";
  return t;
}

// Runs a stereo signal through the filter in blocks of `block` samples.
void run(quavel_filter &f, std::vector<float> &left, std::vector<float> &right, size_t block = 48) {
  for (size_t i = 0; i < left.size(); i += block) {
    // The last call gets only what is left: 300 samples in blocks of 48 make six full calls and
    // one of 12. The filter writes its output over the input, so callers that need the original
    // keep a copy.
    const size_t n = std::min(block, left.size() - i);
    f.doAudio(left.data() + i, right.data() + i, n);
  }
}

// Only the left channel gets the unit sample and is returned. The length has to cover the delay,
// one block and the whole kernel, or the tail of the response is cut off.
std::vector<float> impulse_response(quavel_filter &f, size_t length) {
  std::vector<float> left(length, 0.0f), right(length, 0.0f);
  left[0] = 1.0f;
  run(f, left, right);
  return left;
}

// Evaluates the Fourier sum of the response at a single frequency, so the frequency need not fall
// on a transform bin. The 48000 ties the result to that sample rate. Latency only turns the phase,
// which the absolute value discards.
double gain_at(const std::vector<float> &h, double freq) {
  std::complex<double> acc = 0;
  for (size_t n = 0; n < h.size(); n++) acc += double(h[n]) * std::polar(1.0, -2 * PI * freq * double(n) / 48000.0);
  return std::abs(acc);
}

std::vector<float> kernel_of(const char *text) {
  quavel_filter f;
  // A rejected text and an accepted one without a filter both give an empty vector, so a caller
  // comparing two kernels should also know that they are not empty.
  if (f.init(text) != 0 || f.size == 0) return {};
  return std::vector<float>(f.kernel, f.kernel + f.size);
}

// Everything a running filter holds, to show that a rejected text changes nothing.
struct snapshot {
  uint64_t size, delay, block_pos, delay_pos;
  // The address is kept beside the contents, so a kernel that was freed and rebuilt with equal
  // values would still count as a change.
  const float *kernel_ptr;
  std::vector<float> kernel, in_left, in_right, out_left, out_right, delay_left, delay_right;

  explicit snapshot(const quavel_filter &f)
      : size(f.size), delay(f.delay), block_pos(f.block_pos), delay_pos(f.delay_pos), kernel_ptr(f.kernel) {
    // A filter with no kernel or no delay has null pointers here, which become empty vectors.
    auto copy = [](const float *p, size_t n) { return p ? std::vector<float>(p, p + n) : std::vector<float>(); };
    kernel = copy(f.kernel, f.size);
    in_left = copy(f.in_left, f.size);
    in_right = copy(f.in_right, f.size);
    // The output buffers are twice the block size, since convolving N samples with N taps gives 2N
    // - 1 results that reach into the next block.
    out_left = copy(f.out_left, 2 * f.size);
    out_right = copy(f.out_right, 2 * f.size);
    delay_left = copy(f.delay_left, f.delay);
    delay_right = copy(f.delay_right, f.delay);
  }
  bool operator==(const snapshot &o) const {
    return size == o.size && delay == o.delay && block_pos == o.block_pos && delay_pos == o.delay_pos &&
           kernel_ptr == o.kernel_ptr && kernel == o.kernel && in_left == o.in_left && in_right == o.in_right &&
           out_left == o.out_left && out_right == o.out_right && delay_left == o.delay_left &&
           delay_right == o.delay_right;
  }
};

// The same seed gives the same samples again, which is how twin filters get equal input. Left and
// right use different seeds, so mixed-up channels would show.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float &x : v) x = d(rng);
  return v;
}

}  // namespace

// Qt Test runs the private slots in the order declared here and calls a slot ending in _data first
// to fill the rows for the slot of the same name. The class has no members, so no test depends on
// what another one left behind.
class tst_filter : public QObject {
  Q_OBJECT

 private slots:
  void parse_data();
  void parse();
  void rejectionKeepsRunningFilter_data();
  void rejectionKeepsRunningFilter();
  void zeroHertzPoint();
  void readsOnlyWhatItNeeds();
  void norm_data();
  void norm();
  void passThrough();
  void pureDelay_data();
  void pureDelay();
  void latency_data();
  void latency();
  void presetResponse_data();
  void presetResponse();
  void seamlessRebuild();
  void restartOnNewSize();
  void karatsubaMatchesDirect_data();
  void karatsubaMatchesDirect();
  void doAudioKaratsubaMatchesDirect_data();
  void doAudioKaratsubaMatchesDirect();
};

void tst_filter::parse_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("accepted");
  // The expected kernel size and total delay, both in samples. Rejected rows expect 0 for both,
  // because a fresh filter must stay empty.
  QTest::addColumn<int>("n");
  QTest::addColumn<int>("d");

  QTest::newRow("nothing") << QByteArray("filtersize 0.0ms 0.0ms\n") << 1 << 0 << 0;
  QTest::newRow("100 ms delay, no filter") << QByteArray("filtersize 100.0ms 0.0ms\n") << 1 << 0 << 4800;
  QTest::newRow("capitals") << QByteArray("FILTERSIZE 0.0ms 2.0ms\n") << 1 << 64 << 32;
  QTest::newRow("mixed case") << QByteArray("FilterSize 0.0ms 2.0ms\n") << 1 << 64 << 32;
  QTest::newRow("space before delay ms") << QByteArray("filtersize 0.0 ms 2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("space before length ms") << QByteArray("filtersize 0.0ms 2.0 ms\n") << 0 << 0 << 0;
  // 0.1 ms is 4.8 samples, below the smallest kernel of 8, so the size is raised and nothing is
  // left over for the delay.
  QTest::newRow("0.1 ms clamps to 8") << QByteArray("filtersize 0.0ms 0.1ms\n") << 1 << 8 << 0;
  // 100 ms is 4800 samples, but the length is limited to 4096 before the remainder is taken. The
  // 704 samples above the limit are dropped and do not become delay.
  QTest::newRow("100 ms clamps to 4096") << QByteArray("filtersize 0.0ms 100.0ms\n") << 1 << 4096 << 0;
  QTest::newRow("2000 ms delay") << QByteArray("filtersize 2000.0ms 0.0ms\n") << 1 << 0 << 48000;
  // 3 ms is 144 samples: the largest power of two that fits is 128, and the remaining 16 are added
  // to the delay so that the requested time is not lost.
  QTest::newRow("3 ms: remainder to the delay") << QByteArray("filtersize 0.0ms 3.0ms\n") << 1 << 128 << 16;
  // The limit of 48000 applies to the requested delay alone. The remainder of 16 is added
  // afterwards, so the total may exceed it.
  QTest::newRow("clamped delay plus remainder") << QByteArray("filtersize 2000.0ms 3.0ms\n") << 1 << 128 << 48016;
  // Digits may be missing on one side of the point. 2 ms gives 96 samples of delay; 0.5 ms is 24
  // samples, split into 16 taps and 8 more of delay, hence 104.
  QTest::newRow("short number forms") << QByteArray("filtersize 2.ms .5ms\n") << 1 << 16 << 104;
  QTest::newRow("no blank between") << QByteArray("filtersize 0.0ms2.0ms\n") << 1 << 64 << 32;
  QTest::newRow("tabs and CR as blanks") << QByteArray("filtersize \t0.0ms\r 2.0ms\r\n") << 1 << 64 << 32;
  QTest::newRow("rest of line ignored") << QByteArray("filtersize 0.0ms 2.0ms junk\n") << 1 << 64 << 32;
  QTest::newRow("no line feed at all") << QByteArray("filtersize 1ms 0ms") << 1 << 0 << 48;
  QTest::newRow("empty") << QByteArray("") << 0 << 0 << 0;
  QTest::newRow("prefix without space") << QByteArray("filtersize0.0ms 2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("tab instead of the space") << QByteArray("filtersize\t0.0ms 2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("leading blank") << QByteArray(" filtersize 0.0ms 2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("unit in capitals") << QByteArray("filtersize 0.0MS 2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("negative delay") << QByteArray("filtersize -1.0ms 2.0ms\n") << 0 << 0 << 0;
  // At least one digit is required, unlike the short forms accepted above.
  QTest::newRow("lone point") << QByteArray("filtersize .ms 2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("exponent") << QByteArray("filtersize 1e3ms 0ms\n") << 0 << 0 << 0;
  QTest::newRow("missing length") << QByteArray("filtersize 0.0ms\n2.0ms\n") << 0 << 0 << 0;
  QTest::newRow("missing unit") << QByteArray("filtersize 0.0ms 2.0\n") << 0 << 0 << 0;
  // Numbers too long for an integer type must end at the limits, not wrap around to a small or
  // negative size.
  QTest::newRow("huge numbers clamp") << QByteArray("filtersize 99999999999999999999999999ms 99999999999999999999ms\n")
                                      << 1 << 4096 << 48000;
  // Points.
  QTest::newRow("points") << QByteArray(LOW_PASS) << 1 << 64 << 32;
  QTest::newRow("default equalizer") << default_text() << 1 << 64 << 32;
  QTest::newRow("points on one line") << QByteArray("filtersize 0.0ms 2.0ms\n150 1 1000 0") << 1 << 64 << 32;
  QTest::newRow("points without norm line") << QByteArray("filtersize 0.0ms 2.0ms\n150 1\n") << 1 << 64 << 32;
  // Frequencies may repeat, which describes a step, but may not fall, as the next row shows.
  QTest::newRow("equal frequencies") << QByteArray("filtersize 0.0ms 2.0ms\n500 1\n500 0\n") << 1 << 64 << 32;
  QTest::newRow("decreasing frequency") << QByteArray("filtersize 0.0ms 2.0ms\n1000 1\n500 1\n") << 0 << 0 << 0;
  QTest::newRow("amplitude on the next line") << QByteArray("filtersize 0.0ms 2.0ms\n150\n1\n") << 0 << 0 << 0;
  QTest::newRow("missing amplitude") << QByteArray("filtersize 0.0ms 2.0ms\n150 1\n1000\n") << 0 << 0 << 0;
  QTest::newRow("letter in a point") << QByteArray("filtersize 0.0ms 2.0ms\n150 1x\n1000 0\n") << 0 << 0 << 0;
  QTest::newRow("negative amplitude") << QByteArray("filtersize 0.0ms 2.0ms\n150 -1\n") << 0 << 0 << 0;
  QTest::newRow("norm must start the line") << QByteArray("filtersize 0.0ms 2.0ms\n norm\n") << 0 << 0 << 0;
  QTest::newRow("NORM in capitals") << QByteArray("filtersize 0.0ms 2.0ms\nNORM\n150 1\n") << 1 << 64 << 32;
  // With a length of zero there is no kernel to build, so the falling frequency and the stray
  // letter do not cause a rejection. The 5 ms delay gives the 240.
  QTest::newRow("no filter: rest never read") << QByteArray("filtersize 5.0ms 0.0ms\nnorm\n1000 1\n5 x\n") << 1 << 0
                                              << 240;
}

void tst_filter::parse() {
  QFETCH(QByteArray, text);
  QFETCH(int, accepted);
  QFETCH(int, n);
  QFETCH(int, d);
  quavel_filter f;
  const int r = f.init(text.constData());
  QCOMPARE(r == 0, accepted != 0);
  QCOMPARE(f.size, uint64_t(n));
  QCOMPARE(f.delay, uint64_t(d));
  // The buffers exist exactly when their sizes are non-zero, so size and delay can be used to tell
  // whether the pointers may be read.
  QCOMPARE(f.kernel != nullptr, n > 0);
  QCOMPARE(f.delay_left != nullptr, d > 0);
}

void tst_filter::rejectionKeepsRunningFilter_data() {
  QTest::addColumn<QByteArray>("bad");
  QTest::newRow("decreasing frequencies") << QByteArray("filtersize 0.0ms 2.0ms\nnorm\n1000 1\n500 0\n");
  QTest::newRow("space before ms") << QByteArray("filtersize 0.0ms 4.0 ms\n");
  QTest::newRow("other prefix") << QByteArray("filterlength 0.0ms 2.0ms\n");
}

void tst_filter::rejectionKeepsRunningFilter() {
  QFETCH(QByteArray, bad);
  quavel_filter f;
  QCOMPARE(f.init("filtersize 1.0ms 2.0ms\nnorm\n150 1\n1000 0\n"), 0);
  std::vector<float> l = noise(1000, 1), r = noise(1000, 2);
  // This text gives N = 64 and D = 48 + 32 = 80. 1000 samples are a multiple of neither, so the
  // bad text arrives with a block and the delay line partly used, where an accidental reset would
  // be visible.
  run(f, l, r, 37);
  const snapshot before(f);
  QVERIFY(f.init(bad.constData()) != 0);
  QVERIFY(snapshot(f) == before);

  // It keeps running exactly like an untouched twin.
  quavel_filter twin;
  QCOMPARE(twin.init("filtersize 1.0ms 2.0ms\nnorm\n150 1\n1000 0\n"), 0);
  std::vector<float> l2 = noise(1000, 1), r2 = noise(1000, 2);
  run(twin, l2, r2, 37);
  // Both filters now get the same fresh input, so a difference in the output can only come from
  // their internal state.
  l = l2 = noise(500, 3);
  r = r2 = noise(500, 4);
  run(f, l, r);
  run(twin, l2, r2);
  QVERIFY(l == l2 && r == r2);
}

// A point at 0 Hz only starts the list: below the next point the response is
// flat at that point's amplitude.
void tst_filter::zeroHertzPoint() {
  // The longest kernel is used because its resolution, 48000 / 4096 or about 12 Hz, is fine enough
  // to show what happens below 100 Hz.
  const std::vector<float> with_zero = kernel_of("filtersize 0.0ms 100.0ms\n0 0.5\n100 1\n");
  const std::vector<float> without = kernel_of("filtersize 0.0ms 100.0ms\n100 1\n");
  const std::vector<float> low_start = kernel_of("filtersize 0.0ms 100.0ms\n1 0.5\n100 1\n");
  QCOMPARE(with_zero.size(), size_t(4096));
  QVERIFY(with_zero == without);
  // The control case: a first point at 1 Hz does alter the kernel, so the equality above is not
  // just a comparison too coarse to notice.
  QVERIFY(low_start != without);

  // Measured: 50 Hz passes at full gain (the response is flat 1 up to 100 Hz).
  quavel_filter f;
  QCOMPARE(f.init("filtersize 0.0ms 100.0ms\n0 0.5\n100 1\n"), 0);
  const std::vector<float> h = impulse_response(f, 3 * 4096);
  // There is no norm line, so the absolute gain has its own scale. 50 Hz is therefore compared
  // with 5000 Hz instead of with 1.
  QVERIFY2(std::fabs(gain_at(h, 50) - gain_at(h, 5000)) < 0.01, qPrintable(QString::number(gain_at(h, 50))));
}

void tst_filter::readsOnlyWhatItNeeds() {
  // Text after a point above 24 kHz is never examined.
  const std::vector<float> clean = kernel_of("filtersize 0.0ms 2.0ms\nnorm\n1000 1\n30000 0.5\n");
  QCOMPARE(kernel_of("filtersize 0.0ms 2.0ms\nnorm\n1000 1\n30000 0.5\nx-y!z"), clean);
  quavel_filter f;
  // The same tail after a point at 20000 Hz is still within the range, so it is read and rejected.
  QVERIFY(f.init("filtersize 0.0ms 2.0ms\nnorm\n1000 1\n20000 0.5\nx-y!z") != 0);

  // 255 bytes without a NUL: nothing beyond them is read (the heap block ends
  // there, which the address sanitizer would report).
  const QByteArray head = "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n";
  char *raw = new char[QUAVEL_FILTER_TEXT_MAX];
  // Spaces are valid between points, so the whole buffer parses as text while containing no
  // terminator.
  memset(raw, ' ', QUAVEL_FILTER_TEXT_MAX);
  memcpy(raw, head.constData(), size_t(head.size()));
  QCOMPARE(f.init(raw), 0);
  QCOMPARE(std::vector<float>(f.kernel, f.kernel + f.size), kernel_of(LOW_PASS));
  delete[] raw;

  // Only 255 bytes are meaningful; whatever follows them is not part of the text.
  QByteArray longer = head;
  // Padding the 41 bytes of head up to the limit puts the invalid tail exactly behind the last
  // byte that counts. If it were read, init would reject the text.
  longer.append(QByteArray(QUAVEL_FILTER_TEXT_MAX - head.size(), ' '));
  longer.append("-not a point-");
  QCOMPARE(f.init(longer.constData()), 0);
}

void tst_filter::norm_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("low pass") << QByteArray(LOW_PASS);
  QTest::newRow("high pass") << QByteArray(HIGH_PASS);
  QTest::newRow("band pass") << QByteArray(BAND_PASS);
  QTest::newRow("default") << default_text();
  QTest::newRow("long") << QByteArray("filtersize 0.0ms 85.4ms\nnorm\n40 0.1\n90 2\n400 0.7\n");
}

void tst_filter::norm() {
  QFETCH(QByteArray, text);
  const std::vector<float> k = kernel_of(text.constData());
  QVERIFY(!k.empty());
  double s = 0;
  for (float x : k) s += std::fabs(x);
  // Normalising scales the sum of absolute taps to 1, so input within -1 to 1 cannot come out
  // louder than that, whatever the signal.
  QVERIFY2(std::fabs(s - 1.0) < 1e-5, qPrintable(QString::number(s, 'g', 10)));
  // With an even size the centre is tap N/2, so tap 0 has no mirror partner and must be zero for
  // the symmetry to hold. For N = 64, tap 1 pairs with 63, 31 with 33, and 32 stands alone.
  QCOMPARE(k[0], 0.0f);
  // Symmetric about the centre tap: linear phase.
  for (size_t m = 1; m < k.size() / 2; m++) QCOMPARE(k[m], k[k.size() - m]);

  // Without the norm line the taps keep their own scale.
  QByteArray plain = text;
  // Both spellings occur in the rows. Matching the line feeds on either side removes the whole
  // line and leaves the points separated.
  plain.replace("\nnormalize\n", "\n").replace("\nnorm\n", "\n");
  const std::vector<float> raw = kernel_of(plain.constData());
  double r = 0;
  for (float x : raw) r += std::fabs(x);
  // Makes sure the unnormalised kernel really has another scale; otherwise the ratio check below
  // would prove nothing.
  QVERIFY(std::fabs(r - 1.0) > 1e-3);
  for (size_t i = 0; i < k.size(); i++) QVERIFY(std::fabs(raw[i] / r - k[i]) < 1e-6);
}

void tst_filter::passThrough() {
  quavel_filter f;
  std::vector<float> l = noise(300, 5), r = noise(300, 6);
  const std::vector<float> l0 = l, r0 = r;
  // Three states must leave samples bit for bit unchanged: never initialised, initialised with
  // both sizes zero, and cleaned up. As nothing is altered, the same vectors serve for all three.
  run(f, l, r);  // never initialised
  QVERIFY(l == l0 && r == r0);
  QCOMPARE(f.init("filtersize 0.0ms 0.0ms\n"), 0);
  run(f, l, r, 17);
  QVERIFY(l == l0 && r == r0);
  QCOMPARE(f.init(LOW_PASS), 0);
  f.cleanup();
  QCOMPARE(f.size, uint64_t(0));
  QVERIFY(f.kernel == nullptr && f.delay_left == nullptr);
  run(f, l, r);
  QVERIFY(l == l0 && r == r0);
}

void tst_filter::pureDelay_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("delay");
  QTest::addColumn<int>("block");
  QTest::newRow("100 ms in ticks") << QByteArray("filtersize 100.0ms 0.0ms\n") << 4800 << 48;
  // 61 does not divide 4800, so the delay line wraps in the middle of a block. The next row covers
  // a block far longer than the delay.
  QTest::newRow("100 ms, odd blocks") << QByteArray("filtersize 100.0ms 0.0ms\nnorm\n") << 4800 << 61;
  QTest::newRow("one sample") << QByteArray("filtersize 0.03ms 0ms\n") << 1 << 64;
}

void tst_filter::pureDelay() {
  QFETCH(QByteArray, text);
  QFETCH(int, delay);
  QFETCH(int, block);
  quavel_filter f;
  QCOMPARE(f.init(text.constData()), 0);
  QCOMPARE(f.delay, uint64_t(delay));
  // More than twice the delay, so every slot of the delay line is written and read back several
  // times over.
  const size_t n = size_t(delay) * 2 + 500;
  const std::vector<float> l0 = noise(n, 7), r0 = noise(n, 8);
  std::vector<float> l = l0, r = r0;
  run(f, l, r, size_t(block));
  for (size_t i = 0; i < size_t(delay); i++) QVERIFY(l[i] == 0.0f && r[i] == 0.0f);
  // Exact equality is right here, since a pure delay moves samples without any arithmetic.
  for (size_t i = size_t(delay); i < n; i++) QVERIFY(l[i] == l0[i - delay] && r[i] == r0[i - delay]);
}

void tst_filter::latency_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("latency");
  QTest::newRow("low pass") << QByteArray(LOW_PASS) << 128;
  QTest::newRow("high pass") << QByteArray(HIGH_PASS) << 128;
  QTest::newRow("band pass") << QByteArray(BAND_PASS) << 128;
  QTest::newRow("default") << default_text() << 128;
  // The terms are D + N + N/2: 3 ms splits into 128 taps and 16 samples of delay, which gives 208.
  QTest::newRow("3 ms flat") << QByteArray("filtersize 0.0ms 3.0ms\nnorm\n") << 16 + 128 + 64;
  QTest::newRow("delay and shortest filter") << QByteArray("filtersize 1.0ms 0.1ms\nnorm\n") << 48 + 8 + 4;
  QTest::newRow("longest filter") << QByteArray("filtersize 0.0ms 100.0ms\nnorm\n") << 4096 + 2048;
}

// The whole stage delays by D + N + N/2: the block, plus the kernel's centre.
void tst_filter::latency() {
  QFETCH(QByteArray, text);
  QFETCH(int, latency);
  quavel_filter f;
  QCOMPARE(f.init(text.constData()), 0);
  QCOMPARE(int(f.delay + f.size + f.size / 2), latency);
  // For a latency of 128 this is 320 samples, well past the last tap, so a later and larger peak
  // could not go unnoticed.
  const std::vector<float> h = impulse_response(f, size_t(latency) * 2 + 64);
  size_t peak = 0;
  for (size_t i = 0; i < h.size(); i++)
    if (std::fabs(h[i]) > std::fabs(h[peak])) peak = i;
  QCOMPARE(int(peak), latency);
  // Nothing may leave the filter before the delay and one full block have passed, not even
  // rounding noise.
  for (size_t i = 0; i < f.delay + f.size; i++) QCOMPARE(h[i], 0.0f);
}

void tst_filter::presetResponse_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QList<double>>("passFreqs");
  QTest::addColumn<QList<double>>("stopFreqs");
  QTest::addColumn<double>("minPass");
  QTest::addColumn<double>("maxStop");
  // 64 taps resolve only about 48000 / 64 = 750 Hz, so the slopes are much wider than the points
  // suggest. That is why the limits are loose, above all for the high pass near 0 Hz.
  QTest::newRow("low pass") << QByteArray(LOW_PASS) << QList<double>{0, 100, 200} << QList<double>{3000, 6000, 12000, 20000}
                            << 0.95 << 0.01;
  QTest::newRow("high pass") << QByteArray(HIGH_PASS) << QList<double>{3000, 6000, 12000, 23000} << QList<double>{0, 100}
                             << 0.6 << 0.25;
  QTest::newRow("band pass") << QByteArray(BAND_PASS) << QList<double>{750, 1000} << QList<double>{4000, 8000, 16000}
                             << 0.75 << 0.01;
  QTest::newRow("default is flat") << default_text() << QList<double>{0, 50, 1000, 10000, 24000} << QList<double>{}
                                   << 0.999 << 0.0;
}

// Gains measured from the impulse response of the running filter.
void tst_filter::presetResponse() {
  QFETCH(QByteArray, text);
  QFETCH(QList<double>, passFreqs);
  QFETCH(QList<double>, stopFreqs);
  QFETCH(double, minPass);
  QFETCH(double, maxStop);
  quavel_filter f;
  QCOMPARE(f.init(text.constData()), 0);
  const std::vector<float> h = impulse_response(f, 512);
  for (double fr : passFreqs) {
    const double g = gain_at(h, fr);
    // The absolute taps sum to 1 after normalising, so no frequency can have a gain above 1; the
    // small margin is for float rounding.
    QVERIFY2(g >= minPass && g <= 1.0 + 1e-4, qPrintable(QString("%1 Hz: %2").arg(fr).arg(g)));
  }
  for (double fr : stopFreqs) {
    const double g = gain_at(h, fr);
    QVERIFY2(g <= maxStop, qPrintable(QString("%1 Hz: %2").arg(fr).arg(g)));
  }
}

// Same N and D: the new response takes over with no gap and no reset.
void tst_filter::seamlessRebuild() {
  quavel_filter f;
  QCOMPARE(f.init(LOW_PASS), 0);
  const size_t n = 2000;
  std::vector<float> l(n), r(n);
  for (size_t i = 0; i < n; i++) l[i] = r[i] = float(0.5 * std::sin(2 * PI * 200 * double(i) / 48000.0));
  std::vector<float> head_l(l.begin(), l.begin() + 1000), head_r(r.begin(), r.begin() + 1000);
  // 1000 samples stop partway through a block of 64, so the switch happens with input collected
  // but not yet convolved.
  run(f, head_l, head_r, 40);
  const snapshot before(f);
  QCOMPARE(f.init(BAND_PASS), 0);
  const snapshot after(f);
  QCOMPARE(after.block_pos, before.block_pos);
  QCOMPARE(after.delay_pos, before.delay_pos);
  // The new taps are written into the existing buffer, while the positions and the signal history
  // stay as they were. Only the kernel contents may differ.
  QVERIFY(after.kernel_ptr == before.kernel_ptr);
  QVERIFY(after.in_left == before.in_left && after.out_left == before.out_left);
  QVERIFY(after.delay_left == before.delay_left);
  QVERIFY(after.kernel == kernel_of(BAND_PASS));

  // The output keeps going: no stretch of silence after the switch.
  std::vector<float> tail_l(l.begin() + 1000, l.end()), tail_r(r.begin() + 1000, r.end());
  run(f, tail_l, tail_r, 40);
  // A 200 Hz period is 240 samples, so a window of 48 always contains a sample of at least about
  // 0.29 in the input, even when centred on a zero crossing. The short band pass still lets enough
  // of 200 Hz through to stay above 0.1.
  for (size_t start = 0; start + 48 <= tail_l.size(); start += 48) {
    float peak = 0;
    for (size_t i = start; i < start + 48; i++) peak = std::max(peak, std::fabs(tail_l[i]));
    QVERIFY2(peak > 0.1f, qPrintable(QString::number(start)));
  }
}

// A change of N or D restarts from silence.
void tst_filter::restartOnNewSize() {
  quavel_filter f;
  QCOMPARE(f.init(LOW_PASS), 0);
  std::vector<float> l = noise(100, 9), r = noise(100, 10);
  run(f, l, r);
  // 100 samples is not a multiple of 64, so the position is non-zero and the later check for 0
  // proves a real restart.
  QVERIFY(f.block_pos != 0);
  QCOMPARE(f.init("filtersize 0.0ms 3.0ms\nnorm\n150 1\n1000 0\n"), 0);
  QCOMPARE(f.size, uint64_t(128));
  QCOMPARE(f.block_pos, uint64_t(0));
  QCOMPARE(f.delay_pos, uint64_t(0));
  // 256 is twice the new size of 128, the full length of the output buffer. Old output left there
  // would be heard after the change.
  for (size_t i = 0; i < 256; i++) QCOMPARE(f.out_left[i], 0.0f);
  for (size_t i = 0; i < f.delay; i++) QCOMPARE(f.delay_left[i], 0.0f);
}

void tst_filter::karatsubaMatchesDirect_data() {
  QTest::addColumn<int>("n");
  for (int n = 8; n <= 4096; n *= 2) QTest::addRow("N=%d", n) << n;
}

void tst_filter::karatsubaMatchesDirect() {
  QFETCH(int, n);
  const std::vector<float> a = noise(size_t(n), 11), b = noise(size_t(n), 12), base = noise(2 * size_t(n), 13);
  // The output starts as noise, so a routine that overwrites would disagree with one that adds.
  // The scratch space holds a large value, so any use of it before it is written spoils the
  // result. The fast routine gets its own copy of the first operand, restored before the next
  // call.
  std::vector<float> direct = base, fast = base, work = a, scratch(2 * size_t(n), 12345.0f);
  quavel_convolve_direct(a.data(), b.data(), direct.data(), size_t(n));
  quavel_convolve(work.data(), b.data(), fast.data(), size_t(n), scratch.data());
  // Each output is a sum of up to n products of magnitude <= 1; allow a few
  // float roundings per level of the recursion.
  const double tolerance = 1e-6 * std::sqrt(double(n)) * 8 * std::log2(double(n));
  double worst = 0;
  for (size_t i = 0; i < direct.size(); i++) worst = std::max(worst, double(std::fabs(direct[i] - fast[i])));
  QVERIFY2(worst <= tolerance, qPrintable(QString("%1 > %2").arg(worst).arg(tolerance)));
  // Two inputs of n values give 2n - 1 results, so the last entry must keep its old value exactly.
  QCOMPARE(fast[2 * n - 1], base[2 * n - 1]);  // the 2n-th entry is not part of the product

  // Not a power of two: nothing happens.
  std::vector<float> untouched = base;
  work = a;
  quavel_convolve(work.data(), b.data(), untouched.data(), size_t(n) - 1, scratch.data());
  // The operands hold only n values, so a size of n + 1 has to be refused before anything is read.
  quavel_convolve_direct(a.data(), b.data(), untouched.data(), size_t(n) + 1);
  QVERIFY(untouched == base);
}

void tst_filter::doAudioKaratsubaMatchesDirect_data() {
  QTest::addColumn<QByteArray>("text");
  // 0.17 ms is 8.16 samples, which selects the smallest kernel. The lengths below likewise lie
  // just above a power of two, so that the intended size is reached.
  QTest::newRow("N=8") << QByteArray("filtersize 0.0ms 0.17ms\nnorm\n100 1\n5000 0\n");
  QTest::newRow("N=64") << QByteArray(BAND_PASS);
  QTest::newRow("N=512") << QByteArray("filtersize 0.5ms 10.67ms\nnorm\n100 1\n5000 0\n");
  QTest::newRow("N=4096") << QByteArray("filtersize 0.0ms 85.34ms\nnorm\n100 1\n5000 0\n");
}

void tst_filter::doAudioKaratsubaMatchesDirect() {
  QFETCH(QByteArray, text);
  quavel_filter fast, direct;
  QCOMPARE(fast.init(text.constData()), 0);
  QCOMPARE(direct.init(text.constData()), 0);
  // Both filters are built from the same text and differ only in this flag, so the comparison
  // isolates the convolution routine as used on a running signal.
  direct.direct_convolution = true;
  // Three full blocks and part of a fourth, so the overlap carried from one block to the next is
  // compared too.
  const size_t n = size_t(fast.size) * 3 + 100;
  std::vector<float> l1 = noise(n, 14), r1 = noise(n, 15);
  std::vector<float> l2 = l1, r2 = r1;
  run(fast, l1, r1, 64);
  run(direct, l2, r2, 64);
  double worst = 0, peak = 0;
  for (size_t i = 0; i < n; i++) {
    worst = std::max({worst, double(std::fabs(l1[i] - l2[i])), double(std::fabs(r1[i] - r2[i]))});
    peak = std::max(peak, double(std::fabs(l2[i])));
  }
  // Two silent outputs would agree perfectly, so the reference must be shown to carry a signal.
  QVERIFY(peak > 0.01);
  QVERIFY2(worst <= 1e-5, qPrintable(QString::number(worst)));
}

// The tests need no event loop or application object, so this main function creates none.
QTEST_APPLESS_MAIN(tst_filter)
#include "tst_filter.moc"
