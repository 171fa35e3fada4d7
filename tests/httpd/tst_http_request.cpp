// The request reader on its own: pages, ranges and every way a request can be
// malformed, fed from memory in chunks of different sizes so that line ends
// falling across reads are covered too.

#include <QtTest>
#include <algorithm>
#include <cstring>

#include "httpd/http_request.h"

namespace {

// Feeds the request code from byte arrays, with no socket involved. The page matcher and the range
// parser get single lines, while the reader gets whole requests through memory_source, whose read
// callback hands out at most chunk bytes a call and moves pos forward. Each request is replayed
// with several chunk sizes and must give the same result every time. A source is used up by
// reading, so every replay needs a new one.
struct memory_source {
  QByteArray data;
  qsizetype pos = 0;
  qsizetype chunk = 1;

  // Static with an untyped context, so it can be passed as a plain function pointer next to the
  // address of the source.
  static ssize_t read(void *context, uint8_t *buffer, size_t size) {
    auto *m = static_cast<memory_source *>(context);
    // The smallest of chunk, buffer space and remaining bytes wins. Ten bytes with chunk 7 and a
    // large buffer come out as 7, 3 and then 0, and that 0 is the end of input.
    const qsizetype n =
        std::min<qsizetype>({m->chunk, static_cast<qsizetype>(size), m->data.size() - m->pos});
    memcpy(buffer, m->data.constData() + m->pos, n);
    m->pos += n;
    return n;
  }
};

}  // namespace

// Lets the enum travel through the test table: addColumn and QFETCH need it as a known meta type.
// The macro must stand outside any namespace.
Q_DECLARE_METATYPE(quavel_http_page)

class tst_http_request : public QObject {
  Q_OBJECT
 private slots:
  void page_data();
  void page();
  void range_data();
  void range();
  void request_data();
  void request();
};

void tst_http_request::page_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<quavel_http_page>("page");
  QTest::newRow("root") << QByteArray("GET / HTTP/1.1") << QUAVEL_HTTP_INDEX;
  // The root page is matched with the space behind the slash. Otherwise every path would begin
  // like the root and get the index.
  QTest::newRow("root needs the space") << QByteArray("GET /") << QUAVEL_HTTP_NOT_FOUND;
  QTest::newRow("index") << QByteArray("GET /index.html HTTP/1.0") << QUAVEL_HTTP_INDEX;
  QTest::newRow("index prefix only") << QByteArray("GET /index.htmlfoo") << QUAVEL_HTTP_INDEX;
  QTest::newRow("stream") << QByteArray("GET /stream.wav HTTP/1.1") << QUAVEL_HTTP_STREAM;
  // Paths are compared as prefixes, so text after a known name does not matter, while a name cut
  // short matches nothing.
  QTest::newRow("stream.wav.bak") << QByteArray("GET /stream.wav.bak HTTP/1.1") << QUAVEL_HTTP_STREAM;
  QTest::newRow("playlist") << QByteArray("GET /stream.m3u HTTP/1.1") << QUAVEL_HTTP_PLAYLIST;
  QTest::newRow("other path") << QByteArray("GET /favicon.ico HTTP/1.1") << QUAVEL_HTTP_NOT_FOUND;
  QTest::newRow("lower-case method") << QByteArray("get / HTTP/1.1") << QUAVEL_HTTP_NOT_FOUND;
  QTest::newRow("other method") << QByteArray("HEAD /stream.wav HTTP/1.1") << QUAVEL_HTTP_NOT_FOUND;
  QTest::newRow("truncated") << QByteArray("GET /stream.wa") << QUAVEL_HTTP_NOT_FOUND;
}

void tst_http_request::page() {
  QFETCH(QByteArray, line);
  QFETCH(quavel_http_page, page);
  // The length goes along with the pointer, so the matcher has to stop at the end of the line and
  // cannot count on a terminator.
  QCOMPARE(quavel_http_match_page(reinterpret_cast<const uint8_t *>(line.constData()), line.size()), page);
}

void tst_http_request::range_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<quint64>("start");
  QTest::addColumn<quint64>("end");
  const quint64 max = UINT64_MAX;
  QTest::newRow("open end") << QByteArray("Range: bytes=48-") << true << quint64(48) << max;
  QTest::newRow("closed") << QByteArray("Range: bytes=0-47") << true << quint64(0) << quint64(47);
  // A missing or unreadable end means an open range, written as the largest 64-bit value.
  QTest::newRow("start only") << QByteArray("Range: bytes=10") << true << quint64(10) << max;
  QTest::newRow("spaces like scanf") << QByteArray("Range: bytes= 10- 20") << true << quint64(10)
                                     << quint64(20);
  QTest::newRow("plus sign") << QByteArray("Range: bytes=+8-+16") << true << quint64(8) << quint64(16);
  QTest::newRow("trailing text") << QByteArray("Range: bytes=8-16, 20-30") << true << quint64(8)
                                 << quint64(16);
  QTest::newRow("junk end") << QByteArray("Range: bytes=8-x") << true << quint64(8) << max;
  // The parser accepts an end below the start and merely reports both numbers. Judging their order
  // is left to the code that answers the request.
  QTest::newRow("overflow saturates")
      << QByteArray("Range: bytes=99999999999999999999999-1") << true << max << quint64(1);
  // A leading minus is refused instead of being read as a negative number, and the outputs keep
  // their values.
  QTest::newRow("suffix range") << QByteArray("Range: bytes=-500") << false << quint64(0) << max;
  QTest::newRow("no number") << QByteArray("Range: bytes=abc") << false << quint64(0) << max;
  QTest::newRow("empty") << QByteArray("Range: bytes=") << false << quint64(0) << max;
  QTest::newRow("other unit") << QByteArray("Range: items=1-2") << false << quint64(0) << max;
  QTest::newRow("lower case") << QByteArray("range: bytes=1-2") << false << quint64(0) << max;
}

void tst_http_request::range() {
  QFETCH(QByteArray, line);
  QFETCH(bool, ok);
  QFETCH(quint64, start);
  QFETCH(quint64, end);
  // The outputs start with the values that the refused rows expect, so the comparisons below also
  // prove that a failed parse writes nothing.
  uint64_t s = 0, e = UINT64_MAX;
  QCOMPARE(quavel_http_parse_range(reinterpret_cast<const uint8_t *>(line.constData()), line.size(), s, e),
           ok);
  QCOMPARE(quint64(s), start);
  QCOMPARE(quint64(e), end);
}

void tst_http_request::request_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<quavel_http_page>("page");
  QTest::addColumn<bool>("range");
  QTest::addColumn<quint64>("start");
  QTest::addColumn<quint64>("end");
  QTest::addColumn<int>("leftover");
  const quint64 max = UINT64_MAX;
  // Five characters of \"GET /\" and 2042 letters make 2047, the longest line accepted. The \"line
  // too long\" row adds one letter and is refused at 2048.
  const QByteArray line2047 = "GET /" + QByteArray(2042, 'a');
  QCOMPARE(line2047.size(), 2047);

  QTest::newRow("index") << QByteArray("GET / HTTP/1.0\r\n\r\n") << true << QUAVEL_HTTP_INDEX << false
                         << quint64(0) << max << 0;
  QTest::newRow("headers ignored") << QByteArray("GET /stream.m3u HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n")
                                   << true << QUAVEL_HTTP_PLAYLIST << false << quint64(0) << max << 0;
  QTest::newRow("range") << QByteArray("GET /stream.wav HTTP/1.1\r\nHost: x\r\nRange: bytes=48-\r\n\r\n")
                         << true << QUAVEL_HTTP_STREAM << true << quint64(48) << max << 0;
  // The second header replaces both numbers of the first: start 8 becomes 0 and the open end
  // becomes 47.
  QTest::newRow("later range wins") << QByteArray(
                                           "GET /stream.wav\r\nRange: bytes=8-\r\nRange: bytes=0-47\r\n\r\n")
                                    << true << QUAVEL_HTTP_STREAM << true << quint64(0) << quint64(47) << 0;
  // Only the first line is matched as the request and only later lines are searched for a range,
  // so this range is ignored and the GET line counts as a plain header.
  QTest::newRow("range line first is the request line")
      << QByteArray("Range: bytes=0-1\r\nGET / HTTP/1.0\r\n\r\n") << true << QUAVEL_HTTP_NOT_FOUND << false
      << quint64(0) << max << 0;
  // The request ends at the empty line. The two bytes behind it stay with the reader and are
  // counted as leftover.
  QTest::newRow("bytes after the request") << QByteArray("GET /stream.wav\r\n\r\nxy") << true
                                           << QUAVEL_HTTP_STREAM << false << quint64(0) << max << 2;
  // A lone CR is ordinary content. A line ends only at CR and LF together.
  QTest::newRow("CR inside a line") << QByteArray("GET /x\ry\r\n\r\n") << true << QUAVEL_HTTP_NOT_FOUND
                                    << false << quint64(0) << max << 0;
  QTest::newRow("longest line") << line2047 + "\r\n\r\n"
                                << true << QUAVEL_HTTP_NOT_FOUND << false << quint64(0) << max << 0;
  QTest::newRow("line too long") << line2047 + "a\r\n\r\n"
                                 << false << QUAVEL_HTTP_NOT_FOUND << false << quint64(0) << max << 0;
  QTest::newRow("long header line") << "GET / HTTP/1.0\r\nX: " + QByteArray(3000, 'b') + "\r\n\r\n"
                                    << false << QUAVEL_HTTP_INDEX << false << quint64(0) << max << 0;
  // The input stops before the empty line, so the source returns 0 and the read must fail, not
  // report half a request.
  QTest::newRow("no empty line") << QByteArray("GET / HTTP/1.0\r\n") << false << QUAVEL_HTTP_INDEX << false
                                 << quint64(0) << max << 0;
  QTest::newRow("bare line feeds") << QByteArray("GET / HTTP/1.0\n\n") << false << QUAVEL_HTTP_NONE << false
                                   << quint64(0) << max << 0;
  QTest::newRow("nothing") << QByteArray() << false << QUAVEL_HTTP_NONE << false << quint64(0) << max << 0;
  QTest::newRow("empty line first") << QByteArray("\r\nGET / HTTP/1.0\r\n\r\n") << false << QUAVEL_HTTP_NONE
                                    << false << quint64(0) << max << 0;
  QTest::newRow("binary junk") << QByteArray::fromHex("00ff0d0a0d0dff0a00") << false << QUAVEL_HTTP_NOT_FOUND
                               << false << quint64(0) << max << 0;
  // Each filler line has just 22 bytes, far below the line limit, so it is the total size that
  // makes this request fail.
  QByteArray endless = "GET / HTTP/1.0\r\n";
  while (endless.size() <= QUAVEL_HTTP_REQUEST_MAX) endless += "X-Filler: 0123456789\r\n";
  QTest::newRow("request too large") << endless + "\r\n"
                                     << false << QUAVEL_HTTP_INDEX << false << quint64(0) << max << 0;
}

void tst_http_request::request() {
  QFETCH(QByteArray, input);
  QFETCH(bool, ok);
  QFETCH(quavel_http_page, page);
  QFETCH(bool, range);
  QFETCH(quint64, start);
  QFETCH(quint64, end);
  QFETCH(int, leftover);
  // One byte at a time puts each CR and LF into separate reads, seven moves the cuts around, and
  // the last size never limits a read for these inputs.
  for (qsizetype chunk : {qsizetype(1), qsizetype(7), qsizetype(100000)}) {
    memory_source source{input, 0, chunk};
    quavel_http_reader reader({&source, memory_source::read});
    quavel_http_request req;
    QCOMPARE(reader.read(req), ok);
    // Page, range and numbers are compared for accepted requests only. In the refused rows those
    // columns are just fillers.
    if (!ok) continue;
    QCOMPARE(req.page, page);
    QCOMPARE(req.range, range);
    QCOMPARE(quint64(req.start), start);
    QCOMPARE(quint64(req.end), end);
    // Leftover bytes are only visible when they came in the same read.
    if (chunk == 100000) QCOMPARE(int(reader.leftover()), leftover);
  }
}

// Nothing here needs an event loop, so the tests run without an application object.
QTEST_APPLESS_MAIN(tst_http_request)
#include "tst_http_request.moc"
