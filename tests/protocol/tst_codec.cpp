/*
 * Checks the logarithmic sample codes of 8, 16, 24 and 32 bits, first as single values and then
 * packed into audio messages. Encoders are held against fixed codes and a logarithm recipe,
 * decoders against a table formula that must match bit for bit. The message tests then cover the
 * round trip, the number of samples a reader reports for a given length, and the sample counts a
 * writer refuses. Refusals end the process, so those cases run in a child through
 * quavel_assert_output().
 */
#include <QtTest>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "assert_helper.h"
#include "protocol/codec.h"
#include "protocol/protocol.h"

namespace {

// Lets one data table drive the four encoders. A width other than 8, 16 or 24 falls through to the
// 32-bit one.
int32_t encode(int width, float x) {
  switch (width) {
    case 8:
      return quavel_encode8(x);
    case 16:
      return quavel_encode16(x);
    case 24:
      return quavel_encode24(x);
    default:
      return quavel_encode32(x);
  }
}

// Hands v on uncut, so the rows with bits above the width test the decoder's own truncation.
float decode(int width, int32_t v) {
  switch (width) {
    case 8:
      return quavel_decode8(v);
    case 16:
      return quavel_decode16(v);
    case 24:
      return quavel_decode24(v);
    default:
      return quavel_decode32(v);
  }
}

// Largest decoding error of one code step at full scale, per width.
double tolerance(int width) {
  // The curve is steepest at full scale, where one code step is about 5.567 / max: 0.0438 for 127,
  // 1.7e-4 for 32767 and 6.6e-7 for 8388607. Each limit lies a little above its step.
  switch (width) {
    case 8:
      return 0.05;
    case 16:
      return 2e-4;
    default:
      return 2e-6;
  }
}

}  // namespace

// QtTest calls each _data slot first to build the rows, then runs the slot of the same name once
// per row.
class tst_codec : public QObject {
  Q_OBJECT
 private slots:
  void encodeValues_data();
  void encodeValues();
  void decodeValues_data();
  void decodeValues();
  void decoderMatchesFormula_data();
  void decoderMatchesFormula();
  void fullScaleKeepsSign_data();
  void fullScaleKeepsSign();
  void encoderAgainstLibm_data();
  void encoderAgainstLibm();
  void messageRoundTrip_data();
  void messageRoundTrip();
  void readerCounts_data();
  void readerCounts();
  void packed24BitSignExtends();
  void writerRequirements_data();
  void writerRequirements();
};

void tst_codec::encodeValues_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<float>("x");
  QTest::addColumn<qint64>("code");
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    int w;
    // Full scale is symmetric: -1 and -inf must give -max, not the extra negative code -max - 1.
    qint64 max;
  } widths[] = {{8, 127}, {16, 32767}, {24, 8388607}, {32, 2147483647}};
  for (auto &w : widths) {
    QTest::addRow("%d bit +1", w.w) << w.w << 1.0f << w.max;
    QTest::addRow("%d bit -1", w.w) << w.w << -1.0f << -w.max;
    QTest::addRow("%d bit 0", w.w) << w.w << 0.0f << qint64(0);
    QTest::addRow("%d bit -0", w.w) << w.w << -0.0f << qint64(0);
    // Out-of-range input is limited to full scale instead of wrapping.
    QTest::addRow("%d bit +4 clamps", w.w) << w.w << 4.0f << w.max;
    QTest::addRow("%d bit -inf clamps", w.w) << w.w << -inf << -w.max;
    // NaN passes no range comparison, so it needs its own defined result, 0.
    QTest::addRow("%d bit nan", w.w) << w.w << std::numeric_limits<float>::quiet_NaN() << qint64(0);
  }
  // 1 + 255 * 0.5 = 128.5, whose natural logarithm 4.85593 times 5909.0986 is 28694.2, cut to
  // 28694.
  QTest::newRow("16 bit 0.5") << 16 << 0.5f << qint64(28694);
  QTest::newRow("16 bit -0.5") << 16 << -0.5f << qint64(-28694);
  // A hair below full scale still rounds to 2^31 in single precision.
  QTest::newRow("32 bit 0.9999999") << 32 << 0.9999999f << qint64(2147483647);
}

void tst_codec::encodeValues() {
  QFETCH(int, width);
  QFETCH(float, x);
  QFETCH(qint64, code);
  QCOMPARE(qint64(encode(width, x)), code);
}

void tst_codec::decodeValues_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<qint64>("code");
  QTest::addColumn<double>("sample");
  QTest::addColumn<double>("tol");
  QTest::newRow("8 bit 0") << 8 << qint64(0) << 0.0 << 0.0;
  QTest::newRow("32 bit 0") << 32 << qint64(0) << 0.0 << 0.0;
  QTest::newRow("8 bit full") << 8 << qint64(127) << 1.0 << 1e-6;
  QTest::newRow("16 bit full") << 16 << qint64(32767) << 1.0 << 1e-6;
  QTest::newRow("24 bit full") << 24 << qint64(8388607) << 1.0 << 1e-6;
  QTest::newRow("32 bit full") << 32 << qint64(2147483647) << 1.0 << 1e-6;
  QTest::newRow("16 bit -full") << 16 << qint64(-32767) << -1.0 << 1e-6;
  // The most negative code is one step beyond full scale.
  QTest::newRow("8 bit -128") << 8 << qint64(-128) << -1.0448 << 1e-3;
  // As a float, 2147483647 rounds to 2^31, the magnitude of this code, so it decodes to plain -1
  // and not to a step beyond as the 8-bit row does.
  QTest::newRow("32 bit min") << 32 << qint64(-2147483647 - 1) << -1.0 << 1e-5;
  QTest::newRow("16 bit 28694") << 16 << qint64(28694) << 0.5 << 1e-4;
  // Before the division by 255 this step is only about 6.6e-7 above 1, a handful of float steps,
  // hence a tolerance that is large beside the value.
  QTest::newRow("24 bit -1") << 24 << qint64(-1) << -2.6e-9 << 1e-9;
  // Decoders take the low bits of their width, as a reader hands them over.
  QTest::newRow("8 bit 0xFF is -1") << 8 << qint64(0xFF) << double(quavel_decode8(-1)) << 0.0;
  QTest::newRow("16 bit 0x18000 is -32768")
      << 16 << qint64(0x18000) << double(quavel_decode16(-32768)) << 0.0;
}

void tst_codec::decodeValues() {
  QFETCH(int, width);
  QFETCH(qint64, code);
  QFETCH(double, sample);
  QFETCH(double, tol);
  const float got = decode(width, int32_t(code));
  // Zero tolerance selects QCOMPARE, which for floats still forgives a tiny relative difference,
  // but none against 0.
  if (tol == 0.0)
    QCOMPARE(got, float(sample));
  else
    QVERIFY2(std::fabs(got - sample) <= tol, qPrintable(QString::number(got, 'g', 9)));
  if (sample != 0.0) QCOMPARE(got < 0, sample < 0);
}

void tst_codec::decoderMatchesFormula_data() {
  QTest::addColumn<int>("width");
  for (int w : {8, 16, 24, 32}) QTest::addRow("%d bit", w) << w;
}

// Every code (a spread for 32 bits), scalar and through the message readers,
// bit for bit against the table formula written out plainly: m = |v| as an
// unsigned, c = trunc(m * K), p = T0[c >> 24] * T1[..] * T2[..] * T3[..],
// sample = (p - 1) * (+-1/255). Other peers decode with exactly this.
void tst_codec::decoderMatchesFormula() {
  QFETCH(int, width);
  static float t[4][256];
  // Together the tables give 2^(c / 2^28), one byte of c per table. At full scale c is 2^31, so p
  // is 2^8 = 256 and the sample (256 - 1) / 255 = 1.
  for (int i = 0; i < 256; i++) {
    t[0][i] = exp2f(float(i) / 16.0f);
    t[1][i] = exp2f(float(i) / 4096.0f);
    t[2][i] = exp2f(float(i) / 1048576.0f);
    t[3][i] = exp2f(float(i) / 268435456.0f);
  }
  auto formula = [&](int64_t v) -> float {
    if (v == 0) return 0.0f;
    // v has 64 bits so that the negation also holds for -2^31.
    const uint32_t m = uint32_t(v < 0 ? -v : v);
    // The factor brings each width's largest code to 2^31 once rounded to float, for example 127 *
    // 16909320 = 2147483640.
    const uint32_t c = width == 8    ? uint32_t(float(m) * 16909320.0f)
                       : width == 16 ? uint32_t(float(m) * 65538.0f)
                       : width == 24 ? uint32_t(float(m) * 256.00003f)
                                     : uint32_t(float(m));
    const float p = t[0][c >> 24] * t[1][(c >> 16) & 255] * t[2][(c >> 8) & 255] * t[3][c & 255];
    return (p - 1.0f) * (v > 0 ? 1.0f / 255.0f : -1.0f / 255.0f);
  };
  const int64_t lo = -(int64_t(1) << (width - 1)), hi = (int64_t(1) << (width - 1)) - 1;
  // 24-bit codes are taken every third and 32-bit codes every 4093rd, which makes about 5.6
  // million and 1.05 million values.
  const int64_t step = width == 32 ? 4093 : width == 24 ? 3 : 1;
  // Mono messages of up to 254 codes at a time through the reader as well.
  uint8_t msg[QUAVEL_MSG_AREA];
  const int bytes = width / 8;
  // The length byte counts 4-byte words including the header, so 255 words leave 1016 bytes: 1016,
  // 508, 338 or 254 codes by width.
  const size_t per_msg = 1016 / size_t(bytes);
  float out[QUAVEL_MAX_PKT], unused[QUAVEL_MAX_PKT];
  std::vector<int64_t> batch;
  int mismatches = 0;
  auto flush = [&] {
    const size_t n = batch.size();
    memset(msg, 0, sizeof(msg));
    msg[0] = uint8_t(1 + (n * size_t(bytes) + 3) / 4);
    msg[1] = uint8_t(width / 4 - 1);  // mono type of this width: 1, 3, 5, 7
    for (size_t i = 0; i < n; i++)
      for (int b = 0; b < bytes; b++)
        msg[4 + i * size_t(bytes) + size_t(b)] = uint8_t(uint64_t(batch[i]) >> (8 * b));
    // More than n is allowed, because the length is rounded up to whole words and the padding may
    // read as extra samples.
    QVERIFY(quavel_get_audio(msg, out, unused) >= n);
    for (size_t i = 0; i < n; i++) {
      const float want = formula(batch[i]);
      // Compares the bits, since QCOMPARE would let nearly equal floats pass, and counts failures
      // so that a bad table gives one result instead of millions.
      mismatches += memcmp(&out[i], &want, 4) != 0;
      const float scalar = decode(width, int32_t(batch[i]));
      mismatches += memcmp(&scalar, &want, 4) != 0;
    }
    batch.clear();
  };
  for (int64_t v = lo; v <= hi; v += step) {
    batch.push_back(v);
    if (batch.size() == per_msg) flush();
  }
  // These two skip the size check, so the leftover batch must have room for them. It holds 256, 4,
  // 196 or 71 codes by width; a changed step or per_msg must keep at least two places free.
  batch.push_back(lo);
  batch.push_back(hi);
  flush();
  QCOMPARE(mismatches, 0);
}

void tst_codec::fullScaleKeepsSign_data() {
  QTest::addColumn<int>("width");
  for (int w : {8, 16, 24, 32}) QTest::addRow("%d bit", w) << w;
}

void tst_codec::fullScaleKeepsSign() {
  QFETCH(int, width);
  for (float x : {1.0f, -1.0f, 0.25f, -0.25f, 1e-3f, -1e-3f}) {
    const float y = decode(width, encode(width, x));
    // Code steps shrink with the level, so the bound follows |x| down to a floor of 0.02. For 8
    // bits at 1e-3 it is 0.01, wider than the sample itself, which leaves the sign check below to
    // catch a flipped value.
    QVERIFY2(std::fabs(y - x) <= tolerance(width) * std::max(std::fabs(x), 0.02f) * 10 + 1e-6,
             qPrintable(QString("%1 -> %2").arg(x).arg(y)));
    QCOMPARE(y < 0, x < 0);
  }
}

void tst_codec::encoderAgainstLibm_data() {
  QTest::addColumn<int>("width");
  for (int w : {8, 16, 24, 32}) QTest::addRow("%d bit", w) << w;
}

// The encoders' own logarithm against the plain single-precision recipe:
// code = trunc(logf(1 + 255 |x|) * S). Ours is correctly rounded; libm's logf
// may be one unit in the last place off, so a code may differ by what one such
// unit is worth at that width, and only rarely.
void tst_codec::encoderAgainstLibm() {
  QFETCH(int, width);
  // Each scale is the largest code divided by ln 256, so |x| = 1 lands on full scale: 127 /
  // 5.545177 = 22.9028.
  const float scale[] = {22.902784f, 5909.0986f, 1512775.25f, 387270496.0f};
  const double max[] = {127.0, 32767.0, 8388607.0, 2147483647.0};
  const int w = width / 8 - 1;
  int differ = 0, total = 0;
  for (int i = -100000; i <= 100000; i++) {
    const float x = float(i) / 100000.0f * 0.99999f;
    const float y = logf(1.0f + 255.0f * std::fabs(x));
    double ref = std::trunc(double((x < 0 ? -y : y) * scale[w]));
    ref = std::max(-max[w], std::min(max[w], ref));
    const qint64 got = encode(width, x);
    // A correctly rounded logarithm, for comparison.
    const float yd = float(std::log(double(1.0f + 255.0f * std::fabs(x))));
    const double exact =
        std::max(-max[w], std::min(max[w], std::trunc(double((x < 0 ? -yd : yd) * scale[w]))));
    // QCOMPARE's slack for doubles is far below one code here, so this demands the same integer.
    QCOMPARE(double(got), exact);
    // ... plus one unit of the single-precision product it is multiplied into.
    const float product = y * scale[w];
    const double unit =
        double(std::nextafter(y, 10.0f) - y) * scale[w] + double(std::nextafter(product, 3e9f) - product);
    // The extra 1.0 covers two products on either side of an integer, which truncate to
    // neighbouring codes. Near full scale at 32 bits, unit is about 185 + 128 = 313 codes.
    QVERIFY(std::fabs(double(got) - ref) <= unit + 1.0);
    differ += double(got) != ref;
    total++;
  }
  // Of the 200001 inputs at most 200 may differ.
  QVERIFY2(differ * 1000 < total, qPrintable(QString::number(differ)));
}

void tst_codec::messageRoundTrip_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("bytes");  // whole message for 72 samples per channel
  QTest::addColumn<int>("width");
  // Four header bytes, then 72 samples times channels times bytes per sample; 24-bit stereo gives
  // 72 * 2 * 3 = 432.
  QTest::newRow("8 bit mono") << 1 << 4 + 72 << 8;
  QTest::newRow("8 bit stereo") << 2 << 4 + 144 << 8;
  QTest::newRow("16 bit mono") << 3 << 4 + 144 << 16;
  QTest::newRow("16 bit stereo") << 4 << 4 + 288 << 16;
  QTest::newRow("24 bit mono") << 5 << 4 + 216 << 24;
  QTest::newRow("24 bit stereo") << 6 << 4 + 432 << 24;
  QTest::newRow("32 bit mono") << 7 << 4 + 288 << 32;
  QTest::newRow("32 bit stereo") << 8 << 4 + 576 << 32;
}

void tst_codec::messageRoundTrip() {
  QFETCH(int, type);
  QFETCH(int, bytes);
  QFETCH(int, width);
  const size_t n = QUAVEL_SAMPLES_PER_PKT;
  float left[n], right[n];
  for (size_t i = 0; i < n; i++) {
    // The channels carry different waves, so swapped or doubled channels cannot pass as stereo.
    left[i] = std::sin(float(i) * 0.3f) * 0.9f;
    right[i] = -std::cos(float(i) * 0.2f) * 0.5f;
  }
  uint8_t msg[QUAVEL_MSG_AREA];
  // A non-zero fill shows whether the writer really clears header bytes 2 and 3.
  memset(msg, 0xAA, sizeof(msg));
  QCOMPARE(int(quavel_put_audio(msg, uint8_t(type), left, right, n)), bytes);
  QCOMPARE(int(msg[0]) * 4, bytes);
  QCOMPARE(int(msg[1]), type);
  QCOMPARE(int(msg[2]), 0);
  QCOMPARE(int(msg[3]), 0);

  // A stereo message holds at most half as many samples per channel as a mono one, so r needs half
  // the room.
  float l[QUAVEL_MAX_PKT], r[QUAVEL_MAX_PKT / 2];
  QCOMPARE(quavel_get_audio(msg, l, r), n);
  const bool mono = quavel_audio_is_mono(uint8_t(type));
  for (size_t i = 0; i < n; i++) {
    QVERIFY(std::fabs(l[i] - left[i]) <= tolerance(width) * 10);
    if (!mono) QVERIFY(std::fabs(r[i] - right[i]) <= tolerance(width) * 10);
  }
}

void tst_codec::readerCounts_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("length");
  QTest::addColumn<int>("count");
  // The largest count each format can carry in one message.
  QTest::newRow("8 bit mono 255") << 1 << 255 << 1016;
  QTest::newRow("8 bit stereo 255") << 2 << 255 << 508;
  QTest::newRow("16 bit mono 255") << 3 << 255 << 508;
  QTest::newRow("16 bit stereo 255") << 4 << 255 << 254;
  // 1016 bytes hold 338 whole 3-byte samples; the 2 bytes left over must not count as another.
  QTest::newRow("24 bit mono 255") << 5 << 255 << 338;
  QTest::newRow("24 bit stereo 255") << 6 << 255 << 169;
  QTest::newRow("32 bit mono 255") << 7 << 255 << 254;
  QTest::newRow("32 bit stereo 255") << 8 << 255 << 127;
  QTest::newRow("24 bit mono 3") << 5 << 3 << 2;
  // One payload word is half a stereo pair, so nothing is returned.
  QTest::newRow("32 bit stereo 2") << 8 << 2 << 0;
  for (int t = 1; t <= 8; t++) {
    QTest::addRow("type %d length 1", t) << t << 1 << 0;
    // Length 0 is shorter than the header itself; the payload size must not wrap around below
    // zero.
    QTest::addRow("type %d length 0", t) << t << 0 << 0;
  }
  QTest::newRow("not audio") << 62 << 5 << 0;
}

void tst_codec::readerCounts() {
  QFETCH(int, type);
  QFETCH(int, length);
  QFETCH(int, count);
  // Exactly the message's bytes, so a sanitizer catches any read past it.
  std::vector<uint8_t> buf(size_t(qMax(4, length * 4)), 0x7f);
  buf[0] = uint8_t(length);
  buf[1] = uint8_t(type);
  float l[QUAVEL_MAX_PKT], r[QUAVEL_MAX_PKT / 2];
  QCOMPARE(int(quavel_get_audio(buf.data(), l, r)), count);
}

void tst_codec::packed24BitSignExtends() {
  // Two words: the header, then one 3-byte sample of -1 and a padding byte that must not start a
  // second sample.
  const uint8_t msg[8] = {2, QUAVEL_TYPE_AUDIO_24_BIT_1CH, 0, 0, 0xFF, 0xFF, 0xFF, 0x00};
  float out[QUAVEL_MAX_PKT];
  QCOMPARE(get24Bit1ChSample(msg, out), size_t(1));
  QCOMPARE(out[0], quavel_decode24(-1));
  QVERIFY(out[0] < 0 && out[0] > -1e-8f);
}

void tst_codec::writerRequirements_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("samples");
  QTest::addColumn<int>("length");  // 0 = rejected
  QTest::addColumn<QString>("message");
  QTest::newRow("8 bit mono 6") << 1 << 6 << 0 << "put8Bit1ChSample (samples % 4) == 0";
  QTest::newRow("8 bit mono 8") << 1 << 8 << 3 << "";
  QTest::newRow("8 bit stereo 3") << 2 << 3 << 0 << "put8Bit2ChSample (samples % 2) == 0";
  QTest::newRow("16 bit mono 5") << 3 << 5 << 0 << "put16Bit1ChSample (samples % 2) == 0";
  // 24-bit writers take any count and pad: 5 samples are 15 bytes, rounded up to 4 words, plus the
  // header word makes 5. The 8- and 16-bit mono formats must fill whole words by themselves.
  QTest::newRow("24 bit mono 5") << 5 << 5 << 5 << "";
  QTest::newRow("24 bit stereo 1") << 6 << 1 << 3 << "";
}

void tst_codec::writerRequirements() {
  QFETCH(int, type);
  QFETCH(int, samples);
  QFETCH(int, length);
  QFETCH(QString, message);
  float src[16] = {};
  uint8_t msg[QUAVEL_MSG_AREA];
  // Accepted counts run in this process; only the rejected ones need the child.
  if (length) {
    QCOMPARE(int(quavel_put_audio(msg, uint8_t(type), src, src, size_t(samples))), length * 4);
    QCOMPARE(int(msg[0]), length);
    return;
  }
  const QByteArray out =
      quavel_assert_output([&] { quavel_put_audio(msg, uint8_t(type), src, src, size_t(samples)); });
  // Each word is looked for separately, so the test does not depend on how the assertion text
  // joins function name and condition. If the child ends normally, out is empty and the first word
  // fails.
  for (const QString &part : message.split(' ', Qt::SkipEmptyParts))
    QVERIFY2(out.contains(part.toUtf8()), out.constData());
}

QTEST_APPLESS_MAIN(tst_codec)
#include "tst_codec.moc"
