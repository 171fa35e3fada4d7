/*
 * Checks the message formats byte by byte, then the walk over a datagram and the sequencing built
 * on it. Writer tests fill the buffer with 0xEE first, so that a byte the writer skipped shows up,
 * and feed the result to the matching reader. Reader tests take hand-made messages, many with
 * lengths that contradict their contents, from heap buffers of exactly the message's size. Byte 0
 * of a message is its length in 32-bit words, header included, which caps a message at 255 words
 * or 1020 bytes. The last test needs a live output packetizer, because received acknowledgements
 * act on its pending message.
 */
#include <QtTest>
#include <cstring>
#include <vector>

#include "assert_helper.h"
#include "core/quavel.h"
#include "protocol/codec.h"
#include "protocol/link.h"
#include "protocol/protocol.h"

namespace {

// A message inside a buffer of exactly its own size, so that a sanitizer
// catches a reader that strays past it.
QByteArray message(std::initializer_list<int> bytes, int total = 0) {
  // A non-zero total adds zero bytes, for messages whose length byte promises more than the bytes
  // listed.
  QByteArray m;
  for (int b : bytes) m.append(char(b));
  if (m.size() < total) m.append(QByteArray(total - m.size(), '\0'));
  return m;
}
const uint8_t *u8(const QByteArray &a) { return reinterpret_cast<const uint8_t *>(a.constData()); }
// A heap copy of exactly the message's size: QByteArray keeps spare room.
std::vector<uint8_t> exact(const QByteArray &a) { return std::vector<uint8_t>(a.begin(), a.end()); }

}  // namespace

// Most readers and writers have a pair of slots here: the one ending in _data builds the table,
// and Qt Test runs the other once per row.
class tst_protocol : public QObject {
  Q_OBJECT
 private slots:
  void formatTable();
  void faderValue_data();
  void faderValue();
  void faderValueReader_data();
  void faderValueReader();
  void faderData_data();
  void faderData();
  void faderDataReader_data();
  void faderDataReader();
  void rawData_data();
  void rawData();
  void writerLimits_data();
  void writerLimits();
  void portOrderWriter();
  void portOrderReader_data();
  void portOrderReader();
  void ping();
  void walk_data();
  void walk();
  void sequencing();
};

void tst_protocol::formatTable() {
  const char *labels[] = {"DISABLE",  "1CH@8Bit",  "1CH@16Bit", "1CH@24Bit", "1CH@32Bit",
                          "2CH@8Bit", "2CH@16Bit", "2CH@24Bit", "2CH@32Bit"};
  // Indexes list the mono formats before the stereo ones, while codes alternate between them, so
  // the two cannot be swapped: 1CH@16Bit is index 2 but code 3.
  const int codes[] = {62, 1, 3, 5, 7, 2, 4, 6, 8};
  for (int i = 0; i < 9; i++) {
    QCOMPARE(QByteArray(quavel_format_label(i)), QByteArray(labels[i]));
    QCOMPARE(int(quavel_format_code(i)), codes[i]);
    QCOMPARE(quavel_format_index(uint8_t(codes[i])), i);
  }
  // An index outside the table gives the silence code but a null label, and an unknown code gives
  // -1, so a caller has to check the last two.
  QCOMPARE(int(quavel_format_code(9)), int(QUAVEL_TYPE_AUDIO_SILENCE));
  QCOMPARE(int(quavel_format_code(-1)), int(QUAVEL_TYPE_AUDIO_SILENCE));
  QVERIFY(quavel_format_label(9) == nullptr);
  QCOMPARE(quavel_format_index(9), -1);
  QCOMPARE(quavel_format_index(0), -1);
}

// Two words of header come first, then two 16-bit values per word, rounded up: 3 values need 2 + 2
// = 4 words. 506 values need 2 + 253 = 255, the most the length byte can hold.
void tst_protocol::faderValue_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("length");
  QTest::newRow("empty") << 0 << 2;
  QTest::newRow("one") << 1 << 3;
  QTest::newRow("two") << 2 << 3;
  QTest::newRow("three") << 3 << 4;
  QTest::newRow("largest") << 506 << 255;
}

void tst_protocol::faderValue() {
  QFETCH(int, count);
  QFETCH(int, length);
  // The extra element keeps data() and in[0] valid when count is 0.
  std::vector<float> in(size_t(count) + 1);
  for (int i = 0; i < count; i++) in[size_t(i)] = float(i % 21) / 10.0f - 1.0f;
  uint8_t msg[QUAVEL_MSG_AREA];
  memset(msg, 0xEE, sizeof(msg));
  QCOMPARE(int(setFaderValue(msg, QUAVEL_TYPE_FADER_GAIN_REPLY, 0, 7, in.data(), size_t(count))), length * 4);
  QCOMPARE(int(msg[0]), length);
  QCOMPARE(int(msg[1]), int(QUAVEL_TYPE_FADER_GAIN_REPLY));
  QCOMPARE(int(msg[2]) | int(msg[3]) | int(msg[7]), 0);
  QCOMPARE(int(msg[4]), 0);
  QCOMPARE(int(msg[5]), 7);
  QCOMPARE(int(msg[6]), count & 1);
  // With an odd count the last word is half used, and its two spare bytes must be zero. For one
  // value, bytes 8 and 9 hold it and bytes 10 and 11 are the pad.
  if (count & 1) QCOMPARE(int(msg[length * 4 - 1]) | int(msg[length * 4 - 2]), 0);
  if (count > 0)  // the values are 16-bit audio codes
    QCOMPARE(int(int16_t(msg[8] | (msg[9] << 8))), int(quavel_encode16(in[0])));

  QByteArray exact(reinterpret_cast<const char *>(msg), length * 4);
  uint8_t mix = 99, index = 0;
  float out[QUAVEL_MAX_PKT];
  size_t n = 9999;
  QVERIFY(getFaderValue(u8(exact), mix, index, out, n));
  QCOMPARE(int(mix), 0);
  QCOMPARE(int(index), 7);
  QCOMPARE(int(n), count);
  // The values have been through a 16-bit code, so they come back close to the originals but not
  // equal.
  for (int i = 0; i < count; i++) QVERIFY(std::fabs(out[i] - in[size_t(i)]) < 2e-4f);
}

// The count is (length - 2) * 2 minus the odd flag. Length 2 with the flag set would give -1, so
// the reader must refuse it; length 3 with the flag gives 1.
void tst_protocol::faderValueReader_data() {
  QTest::addColumn<QByteArray>("msg");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("count");
  QTest::newRow("length 0") << message({0, 74, 0, 0}) << false << 0;
  QTest::newRow("length 1") << message({1, 74, 0, 0}) << false << 0;
  QTest::newRow("length 2 odd") << message({2, 74, 0, 0, 0, 3, 1, 0}) << false << 0;
  QTest::newRow("length 2 empty") << message({2, 74, 0, 0, 0, 3, 0, 0}) << true << 0;
  QTest::newRow("length 3 odd") << message({3, 74, 0, 0, 0, 3, 1, 0}, 12) << true << 1;
  // Only bit 0 of the odd byte counts.
  QTest::newRow("length 3 flag 0xFE") << message({3, 74, 0, 0, 0, 3, 0xFE, 0}, 12) << true << 2;
  QTest::newRow("length 255") << message({255, 74, 0, 0, 0, 3, 0, 0}, 1020) << true << 506;
}

void tst_protocol::faderValueReader() {
  QFETCH(QByteArray, msg);
  QFETCH(bool, ok);
  QFETCH(int, count);
  uint8_t mix, index;
  float out[QUAVEL_MAX_PKT];
  size_t n = 0;
  // For lengths 0 and 1 the buffer is just the four header bytes, so a reader that fetches mix or
  // index before checking the length reads past the end of the heap block.
  const std::vector<uint8_t> m = exact(msg);
  QCOMPARE(getFaderValue(m.data(), mix, index, out, n), ok);
  if (ok) QCOMPARE(int(n), count);
}

// Bytes are packed four to a word after the two header words, and byte 6 says how many pad bytes
// end the last word. Five bytes make 8 + 5 = 13, rounded up to 16: 4 words with a pad of 3.
void tst_protocol::faderData_data() {
  QTest::addColumn<int>("n");
  QTest::addColumn<int>("length");
  QTest::addColumn<int>("pad");
  QTest::newRow("none") << 0 << 2 << 0;
  QTest::newRow("five") << 5 << 4 << 3;
  QTest::newRow("six") << 6 << 4 << 2;
  QTest::newRow("eight") << 8 << 4 << 0;
  QTest::newRow("largest") << 1012 << 255 << 0;
}

void tst_protocol::faderData() {
  QFETCH(int, n);
  QFETCH(int, length);
  QFETCH(int, pad);
  QByteArray in(n, '\0');
  for (int i = 0; i < n; i++) in[i] = char('a' + i % 26);
  uint8_t msg[QUAVEL_MSG_AREA];
  memset(msg, 0xEE, sizeof(msg));
  // An index above 127 would come back negative if it passed through a signed byte.
  QCOMPARE(int(setFaderData(msg, QUAVEL_TYPE_FADER_NAME_REPLY, 0, 200, u8(in), size_t(n))), length * 4);
  QCOMPARE(int(msg[0]), length);
  QCOMPARE(int(msg[1]), int(QUAVEL_TYPE_FADER_NAME_REPLY));
  QCOMPARE(int(msg[5]), 200);
  QCOMPARE(int(msg[6]), pad);
  for (int i = 0; i < pad; i++) QCOMPARE(int(msg[8 + n + i]), 0);

  QByteArray exact(reinterpret_cast<const char *>(msg), length * 4);
  uint8_t mix = 1, index = 0;
  const uint8_t *bytes = nullptr;
  size_t got = 0;
  QVERIFY(getFaderData(u8(exact), mix, index, bytes, got));
  QCOMPARE(int(mix), 0);
  QCOMPARE(int(index), 200);
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), int(got)), in);
}

// The size is (length - 2) * 4 minus the pad count. Length 2 leaves no bytes to take a pad from,
// so 1 and 2 are refused there, while length 3 with a pad of 3 leaves 4 - 3 = 1 byte.
void tst_protocol::faderDataReader_data() {
  QTest::addColumn<QByteArray>("msg");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("n");
  QTest::newRow("length 1") << message({1, 80, 0, 0}) << false << 0;
  QTest::newRow("length 2 pad 1") << message({2, 80, 0, 0, 0, 1, 1, 0}) << false << 0;
  QTest::newRow("length 2 pad 2") << message({2, 80, 0, 0, 0, 1, 2, 0}) << false << 0;
  QTest::newRow("length 2 pad 0") << message({2, 80, 0, 0, 0, 1, 0, 0}) << true << 0;
  // Only the low two bits are the pad count.
  QTest::newRow("length 2 pad 4") << message({2, 80, 0, 0, 0, 1, 4, 0}) << true << 0;
  QTest::newRow("length 3 pad 3") << message({3, 80, 0, 0, 0, 1, 3, 0}, 12) << true << 1;
}

void tst_protocol::faderDataReader() {
  QFETCH(QByteArray, msg);
  QFETCH(bool, ok);
  QFETCH(int, n);
  uint8_t mix, index;
  const uint8_t *bytes = nullptr;
  size_t got = 0;
  const std::vector<uint8_t> m = exact(msg);
  QCOMPARE(getFaderData(m.data(), mix, index, bytes, got), ok);
  if (ok) {
    QCOMPARE(int(got), n);
    // The reader returns a pointer into the message, not a copy, so the bytes are valid just as
    // long as the message buffer is.
    QCOMPARE(bytes, m.data() + 8);
  }
}

// Raw data has one header word and no pad count, so the reader cannot tell padding from text and
// returns whole words: 5 bytes come back as 8. The fill byte lets the sender choose padding that
// does no harm, such as blanks after markup.
void tst_protocol::rawData_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("fill");
  QTest::addColumn<QByteArray>("read");  // what the reader hands back, pad included
  QTest::newRow("five blank") << QByteArray("<svg>") << 0x20 << QByteArray("<svg>   ");
  // The explicit size 8 matters: without it the QByteArray would end at the first zero byte.
  QTest::newRow("five zero") << QByteArray("hello") << 0 << QByteArray("hello\0\0\0", 8);
  QTest::newRow("four") << QByteArray("abcd") << 0 << QByteArray("abcd");
  QTest::newRow("empty") << QByteArray() << 0 << QByteArray();
  // 1016 bytes are 254 words, and the header word makes 255.
  QTest::newRow("largest") << QByteArray(1016, 'x') << 0 << QByteArray(1016, 'x');
}

void tst_protocol::rawData() {
  QFETCH(QByteArray, text);
  QFETCH(int, fill);
  QFETCH(QByteArray, read);
  uint8_t msg[QUAVEL_MSG_AREA];
  const size_t bytes =
      setRawData(msg, QUAVEL_TYPE_CHAT_REQUEST, u8(text), size_t(text.size()), uint8_t(fill));
  QCOMPARE(int(bytes), 4 + read.size());
  QCOMPARE(int(msg[0]), 1 + read.size() / 4);
  QCOMPARE(int(msg[1]), int(QUAVEL_TYPE_CHAT_REQUEST));
  QByteArray exact(reinterpret_cast<const char *>(msg), int(bytes));
  const uint8_t *p = nullptr;
  size_t n = 0;
  QVERIFY(getRawData(u8(exact), p, n));
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(p), int(n)), read);

  const QByteArray zero = message({0, 71, 0, 0});
  QVERIFY(!getRawData(u8(zero), p, n));
}

// Each row is one element over the largest that fits and needs 256 words: 2 + 254 for 507 values
// and for 1013 bytes, 1 + 255 for 1017 bytes. Stored in the length byte, 256 would become 0.
void tst_protocol::writerLimits_data() {
  QTest::addColumn<int>("form");
  QTest::addColumn<int>("n");
  QTest::newRow("fader value 507") << 0 << 507;
  QTest::newRow("fader data 1013") << 1 << 1013;
  QTest::newRow("raw data 1017") << 2 << 1017;
}

void tst_protocol::writerLimits() {
  QFETCH(int, form);
  QFETCH(int, n);
  // 1100 elements cover the largest row, 1017, so the writer has no reason to read outside its
  // input.
  static float values[1100];
  static uint8_t bytes[1100];
  const QByteArray out = quavel_assert_output([&] {
    uint8_t msg[2048];
    if (form == 0)
      setFaderValue(msg, QUAVEL_TYPE_FADER_GAIN_REPLY, 0, 0, values, size_t(n));
    else if (form == 1)
      setFaderData(msg, QUAVEL_TYPE_FADER_NAME_REPLY, 0, 0, bytes, size_t(n));
    else
      setRawData(msg, QUAVEL_TYPE_CHAT_REPLY, bytes, size_t(n), 0);
  });
  QVERIFY2(out.contains("tot <= 255"), out.constData());
}

// The writer sorts positions by ascending score and keeps equal ones in their original order. The
// sorted list is then interleaved in three runs of five, so neighbours in rank end up three bytes
// apart.
void tst_protocol::portOrderWriter() {
  // Position p scores 100 - p, except two ties that must keep their order.
  int32_t scores[15];
  for (int p = 0; p < 15; p++) scores[p] = 100 - p;
  scores[3] = scores[4];  // positions 3 and 4 tie: 3 stays first
  uint8_t msg[20];
  memset(msg, 0xEE, sizeof(msg));
  QCOMPARE(int(setPortOrder(msg, scores)), 20);
  QCOMPARE(int(msg[0]), 5);
  QCOMPARE(int(msg[1]), int(QUAVEL_TYPE_PORT_ORDER_REQUEST));
  QCOMPARE(int(msg[2]) | int(msg[3]) | int(msg[19]), 0);
  // Ascending: 14, 13, ..., 5, then 3 before 4 (equal scores), 2, 1, 0.
  const uint8_t sorted[15] = {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 3, 4, 2, 1, 0};
  // For k = 0, 1, 2, 3 the index is 0, 5, 10, 1, so the message starts with 14, 9, 3, 13.
  for (int k = 0; k < 15; k++) QCOMPARE(int(msg[4 + k]), int(sorted[(k % 3) * 5 + k / 3]));
  uint8_t order[15];
  QVERIFY(getPortOrder(msg, order));
}

// Each byte is taken modulo 15, and the 15 results must be a permutation. The order is returned as
// it stands in the message, without undoing the writer's interleaving.
void tst_protocol::portOrderReader_data() {
  QTest::addColumn<QByteArray>("msg");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QByteArray>("order");
  QByteArray ident;
  for (int i = 0; i < 15; i++) ident.append(char(i));
  QTest::newRow("identity") << message({5, 88, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0})
                            << true << ident;
  // 15, 16 and 17 become 0, 1 and 2, and 254 = 16 * 15 + 14 becomes 14, so the result is the
  // identity again.
  QTest::newRow("modulo 15") << message(
                                    {5, 88, 0, 0, 15, 16, 17, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 254, 0})
                             << true << message({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  // With 0 twice, position 1 is missing.
  QTest::newRow("two zeros") << message({5, 88, 0, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0})
                             << false << QByteArray();
  QTest::newRow("too short") << message({4, 88, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) << false
                             << QByteArray();
  QTest::newRow("length 0") << message({0, 88, 0, 0}) << false << QByteArray();
  // The sixth word is ignored: 15 bytes after the header are enough.
  QTest::newRow("longer") << message({6, 88, 0, 0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0}, 24)
                          << true << message({14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
}

void tst_protocol::portOrderReader() {
  QFETCH(QByteArray, msg);
  QFETCH(bool, ok);
  QFETCH(QByteArray, order);
  uint8_t got[15];
  // The fill stands for an order already in use, which a refused message must not overwrite.
  memset(got, 0xEE, sizeof(got));
  const std::vector<uint8_t> m = exact(msg);
  QCOMPARE(getPortOrder(m.data(), got), ok);
  if (ok)
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(got), 15), order);
  else
    QCOMPARE(int(got[0]), 0xEE);  // a rejected order leaves the old one
}

void tst_protocol::ping() {
  quavel_ticks = 0xBEEF;
  uint8_t msg[QUAVEL_MSG_AREA];
  memset(msg, 0xEE, sizeof(msg));
  QCOMPARE(int(quavel_make_ping(msg, 0x0102030405060708ull, 2)), 20);
  // Bytes 6 and 7 are the tick and bytes 8 to 15 the 64-bit argument, both with the low byte
  // first; byte 16 holds the flags.
  const uint8_t want[20] = {5, 65, 0, 0, 0, 0, 0xEF, 0xBE, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0};
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(msg), 20),
           QByteArray(reinterpret_cast<const char *>(want), 20));
  QCOMPARE(int(quavel_ping_flags(msg)), 2);

  uint8_t reply[QUAVEL_MSG_AREA];
  memset(reply, 0xEE, sizeof(reply));
  QCOMPARE(int(quavel_make_ping_reply(reply, msg, 2)), 20);
  // The reply returns the ping's tick bytes unchanged, which lets the sender work out the round
  // trip from its own clock. The 64-bit field is zeroed and not echoed.
  const uint8_t want_reply[20] = {5, 66, 0, 0, 0, 0, 0xEF, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply), 20),
           QByteArray(reinterpret_cast<const char *>(want_reply), 20));

  // A four-word ping has no flags byte.
  const QByteArray short_ping = message({4, 65, 0, 0, 0, 0, 1, 2}, 16);
  QCOMPARE(int(quavel_ping_flags(u8(short_ping))), 0);
  // The reply buffer is reused without a new fill, so the zero expected in byte 16 must replace
  // the 2 left by the reply before.
  quavel_make_ping_reply(reply, u8(short_ping), 0);
  QCOMPARE(int(reply[6]), 1);
  QCOMPARE(int(reply[7]), 2);
  QCOMPARE(int(reply[16]), 0);
  // A one-word ping has not even tick bytes.
  const QByteArray tiny = message({1, 65, 0, 0});
  quavel_make_ping_reply(reply, u8(tiny), 0);
  // Bytes 6 and 7 held 1 and 2 from the previous reply, so zeros here prove that they were
  // written.
  QCOMPARE(int(reply[6]) | int(reply[7]), 0);
  // The tick counter is global and this class has no init() to reset it.
  quavel_ticks = 0;
}

void tst_protocol::walk_data() {
  // Messages given as (offset, length, type); the datagram is 2048 bytes.
  QTest::addColumn<QVector<int>>("layout");
  QTest::addColumn<QVector<int>>("visited");  // offsets handed out
  // A length of 0 has to end the walk, since it would not move on to a next message.
  QTest::newRow("first length 0") << QVector<int>{1, 0, 63, 5, 1, 63} << QVector<int>{};
  QTest::newRow("first type 0") << QVector<int>{1, 1, 0, 5, 1, 63} << QVector<int>{};
  // The next offset is the current one plus four times the length: 1 + 8 = 9, 9 + 4 = 13. The last
  // message ends at 33, where the zeroed rest of the datagram stops the walk.
  QTest::newRow("three") << QVector<int>{1, 2, 4, 9, 1, 63, 13, 5, 65} << QVector<int>{1, 9, 13};
  QTest::newRow("stops at zero type") << QVector<int>{1, 1, 63, 5, 1, 0, 9, 1, 63} << QVector<int>{1};
  // Offsets are 1 + whole words, so a message ends at 2045 (processed) or at
  // 2049 and beyond (left out).
  QTest::newRow("two full") << QVector<int>{1, 1, 63, 5, 255, 64, 1025, 255, 64} << QVector<int>{1, 5, 1025};
  // 1 + 1020 = 1021 and 1021 + 1020 = 2041; one more word ends at 2045, within the 2048 bytes,
  // while the two words of the next row would end at 2049.
  QTest::newRow("ends at 2045") << QVector<int>{1, 255, 64, 1021, 255, 64, 2041, 1, 63}
                                << QVector<int>{1, 1021, 2041};
  QTest::newRow("ends at 2049") << QVector<int>{1, 255, 64, 1021, 255, 64, 2041, 2, 63}
                                << QVector<int>{1, 1021};
}

void tst_protocol::walk() {
  QFETCH(QVector<int>, layout);
  QFETCH(QVector<int>, visited);
  uint8_t dgram[2048] = {};
  // The layout is read in threes, and just the length and type bytes are written, as the walk
  // depends on nothing else.
  for (int i = 0; i + 2 < layout.size(); i += 3) {
    dgram[layout[i]] = uint8_t(layout[i + 1]);
    dgram[layout[i] + 1] = uint8_t(layout[i + 2]);
  }
  QVector<int> got;
  quavel_walk_messages(dgram, [&](const uint8_t *msg) { got.append(int(msg - dgram)); });
  QCOMPARE(got, visited);
}

// An acknowledgement names the next number its sender expects, so the one that releases our
// pending message equals seq_tx. Numbered messages are dispatched when their number equals seq_rx,
// which then moves on. The steps share one packetizer and build on each other, so their order
// matters.
void tst_protocol::sequencing() {
  quavel_output_packetizer out;
  auto *node = new quavel_message_node;
  node->data[0] = 1;
  node->data[1] = QUAVEL_TYPE_PORT_ORDER_REPLY;
  out.queue.append(node);
  quavel_socket_address none = quavel_socket_address::make(AF_INET, 0);
  out.send(none);  // node is now pending with number 0; seq_tx is 1
  QVERIFY(out.pending);

  QVector<int> unseq, seq;
  // The bytes are the datagram counter followed by messages of length, type, sequence number,
  // acknowledgement and payload. The zeroed remainder ends the walk after the last one.
  auto run = [&](std::initializer_list<int> bytes) {
    uint8_t dgram[2048] = {};
    int i = 0;
    for (int b : bytes) dgram[i++] = uint8_t(b);
    quavel_link_receive(
        out, dgram, [&](const uint8_t *m) { unseq.append(m[1]); },
        [&](const uint8_t *m) { seq.append(m[1]); });
  };
  // A stale acknowledgement (0) leaves the message outstanding.
  run({0, 1, 63, 0, 0});
  QVERIFY(out.pending);
  // In-sequence message 0 carrying a valid acknowledgement: accepted and acknowledged.
  run({1, 1, 62, 72, 0, 2, 64, 0, 1, 62, 0, 0, 0});
  QVERIFY(!out.pending);
  QCOMPARE(seq, QVector<int>{64});
  // Type 62 goes to the first callback without a sequence check, so its 72 is not read as a
  // number. The type 63 of the first run is missing from both lists because the link consumes
  // acknowledgements itself.
  QCOMPARE(unseq, QVector<int>{62});
  QCOMPARE(int(out.seq_rx), 1);
  QVERIFY(out.ack_needed);
  // The same message repeated: still an acknowledgement, not dispatched again.
  out.ack_needed = false;
  run({2, 2, 64, 0, 1, 62, 0, 0, 0});
  QCOMPARE(seq, QVector<int>{64});
  QVERIFY(!out.ack_needed);
  // Out of order (2 while 1 is expected): dropped.
  run({3, 1, 70, 2, 1});
  QCOMPARE(seq, QVector<int>{64});
  // Two messages in one datagram: accepting number 1 moves seq_rx to 2 in time for the second to
  // be in sequence.
  run({4, 1, 70, 1, 1, 1, 89, 2, 1});
  QCOMPARE(seq, (QVector<int>{64, 70, 89}));
  QCOMPARE(int(out.seq_rx), 3);
  // A stale repeat still carries a valid acknowledgement for our next message.
  auto *second = new quavel_message_node;
  second->data[0] = 1;
  second->data[1] = QUAVEL_TYPE_PORT_ORDER_REPLY;
  out.queue.append(second);
  out.send(none);  // number 1 outstanding; seq_tx is 2
  QVERIFY(out.pending);
  // Number 2 is old, as 3 is expected, but its acknowledgement 2 equals seq_tx and releases the
  // pending message.
  run({5, 1, 89, 2, 2});
  QVERIFY(!out.pending);
  QCOMPARE(seq, (QVector<int>{64, 70, 89}));
}

QTEST_GUILESS_MAIN(tst_protocol)
#include "tst_protocol.moc"
