// The HTTP thread and the producer inside one process: the pages, the stream
// answers and ranges, slot hand-over and every rule that frees a slot. The
// test plays the producer itself, so it decides the audio and the time base.

#include <QtTest>
#include <atomic>
#include <cmath>
#include <thread>

#include "core/quavel.h"
#include "http_test_client.h"
#include "httpd/httpd.h"

namespace {

// Starts the real HTTP thread once, with two slots on port 34000, and talks to it through loopback
// sockets. Audio enters through produce_block, which moves the tick forward and exports one block,
// either by hand or from a producer thread. The tests share the slots, the tick and the peak
// memory, so those that take a slot see it freed before they end. A hang-up is noticed only while
// exporting, so freeing a slot needs further blocks. The last tests call the sample conversion
// directly.
constexpr uint16_t PORT = 34000;
constexpr float LEFT = 0.5f;
constexpr float RIGHT = -0.25f;
// Samples are scaled by 2147483648: 0.5 gives 1073741824 and -0.25 gives -536870912. Different
// values on the two sides reveal swapped channels.
constexpr int32_t LEFT_PCM = 1073741824;
constexpr int32_t RIGHT_PCM = -536870912;

// One producer call: a 1 ms block of the constant test signal, one tick later.
void produce_block() {
  float left[48], right[48];
  std::fill(std::begin(left), std::end(left), LEFT);
  std::fill(std::begin(right), std::end(right), RIGHT);
  // The tick moves before the export, so a slot written completely in this call carries the
  // current tick. The stall test relies on that equality.
  quavel_ticks.fetch_add(1);
  quavel_httpd_export(left, right, 48);
}

// The server tick's part: one block per millisecond on a thread of its own.
class producer {
 public:
  // A test uses either this thread or calls to produce_block, not both at once, so a single thread
  // exports at any moment.
  producer()
      : thread_([this] {
          while (run_.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            produce_block();
            const auto took = std::chrono::steady_clock::now() - t0;
            // This thread is the only writer, so reading and then storing the maximum loses
            // nothing. The atomic is there for readers on other threads.
            longest_us_ = std::max<qint64>(
                longest_us_, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // The flag ends the loop and join() waits for the last block. Destroying a thread that is still
  // joinable would end the whole program.
  ~producer() {
    run_.store(false);
    thread_.join();
  }
  qint64 longest_us() const { return longest_us_; }

 private:
  std::atomic<bool> run_{true};
  std::atomic<qint64> longest_us_{0};
  // Members are built in the order of declaration, so the thread comes last: its loop reads the
  // flag and the maximum as soon as it starts.
  std::thread thread_;
};

// A descriptor of -1 marks a free slot. Other threads may change slots during the count, so tests
// that expect a change poll for it.
int active_slots() {
  int n = 0;
  for (int64_t i = 0; i < quavel_httpd_conns; i++) n += quavel_httpd_slots[i].fd.load() != -1;
  return n;
}

// Opens a stream and reads its response head; returns the socket.
int open_stream(const QByteArray &extra = QByteArray(), QByteArray *head = nullptr, int rcvbuf = 0) {
  const int fd = http_test::connect_to(PORT, rcvbuf);
  if (fd < 0) return -1;
  // The extra text must consist of complete header lines with their own line ends, because the
  // final CR LF forms the empty line that ends the request.
  http_test::send_all(fd, "GET /stream.wav HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  // The head is read up to its empty line and no further, so the next byte on the socket is the
  // first of the body.
  const QByteArray h = http_test::read_head(fd, 3000);
  if (head) *head = h;
  return fd;
}

// Waiting for a lower count works only while blocks are being produced. With no export running, a
// closed connection keeps its slot until the time runs out.
bool wait_for_slots(int n, int timeout_ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (active_slots() != n && t.elapsed() < timeout_ms) QThread::msleep(5);
  // Counts once more, so a change that arrives just at the deadline is still accepted.
  return active_slots() == n;
}

// The part shared by the 200 and 206 answers. The status line goes before it, and the lengths with
// the closing empty line follow.
const char STREAM_HEAD[] =
    "Content-Type: audio/wav\r\nServer: quavel/1.0\r\nCache-Control: no-cache, no-store\r\n"
    "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nConnection: Close\r\n";

}  // namespace

class tst_httpd : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void pages_data();
  void pages();
  void plain_stream();
  void ranges_data();
  void ranges();
  void busy_slots();
  void closed_player_frees_slot();
  void seeking_player_gets_its_old_slot();
  void chatty_player_dropped();
  void stalled_player_dropped();
  void hostile_requests_data();
  void hostile_requests();
  void trickling_request_bounded();
  void convert_data();
  void convert();
  void limiter_holds_loud_audio();
};

void tst_httpd::initTestCase() {
  // The settings are filled in before the daemon is created. The address and port also turn up in
  // the links on the pages, and two connections are few enough to fill.
  quavel_httpd_host = "127.0.0.1";
  quavel_httpd_port = "34000";
  quavel_httpd_conns = 2;
  create_http_daemon();
  QVERIFY(quavel_httpd_slots != nullptr);
  QElapsedTimer t;
  t.start();
  int fd = -1;
  // The listener comes up on its own thread, so early connects may be refused and are repeated for
  // up to five seconds.
  while (fd < 0 && t.elapsed() < 5000) {
    fd = http_test::connect_to(PORT);
    if (fd < 0) QThread::msleep(10);
  }
  QVERIFY2(fd >= 0, "HTTP thread does not listen");
  close(fd);
}

void tst_httpd::pages_data() {
  QTest::addColumn<QByteArray>("request");
  QTest::addColumn<QByteArray>("answer");
  const QByteArray index =
      "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nServer: quavel/1.0\r\nCache-Control: no-cache, "
      "no-store\r\n"
      "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\n\r\n"
      "<html><head><title>Welcome to live streaming</title><meta http-equiv=\"Cache-Control\" "
      "content=\"no-cache, no-store, must-revalidate\" /><meta http-equiv=\"Pragma\" content=\"no-cache\" />"
      "<meta http-equiv=\"Expires\" content=\"0\" /></head><body><h1>Live HD stream</h1><br><br>"
      "<h2>Alternative 1 (recommended)</h2><ol type=\"1\"><li>Install <a "
      "href=\"https://www.videolan.org/vlc/\">"
      "VideoLanClient (VLC)</a>, from App- or Play-store free of charge</li><li>Open VLC and select Network "
      "Stream</li><li>Enter, copy or share this network address to VLC: "
      "<a href=\"http://127.0.0.1:34000/stream.m3u\">http://127.0.0.1:34000/stream.m3u</a></li></ol><br><br>"
      "<h2>Alternative 2 (on your own)</h2><br><br><audio id=\"audio\" controls=\"true\" src=\"stream.wav\" "
      "preload=\"none\"></audio><br><br><h2>There are 2 free slots (0 active)</h2></body></html>";
  const QByteArray playlist =
      "HTTP/1.0 200 OK\r\nContent-Type: audio/mpegurl\r\nServer: quavel/1.0\r\nCache-Control: no-cache, "
      "no-store\r\n"
      "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\n\r\nhttp://127.0.0.1:34000/stream.wav\r\n";
  const QByteArray not_found =
      "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nServer: "
      "quavel/1.0\r\n\r\n<html><head><title>Vantor"
      "</title></head><body><h1>Invalid page requested! <a HREF=\"index.html\">Click here to go "
      "back</a>.</h1><br>"
      "</body></html>";
  // The whole answer is compared, including the line about two free slots, so no stream may be
  // open while these rows run.
  QTest::newRow("root") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << index;
  QTest::newRow("index.html") << QByteArray("GET /index.html HTTP/1.0\r\n\r\n") << index;
  // A range header on anything but the stream changes nothing: the playlist comes back whole with
  // status 200.
  QTest::newRow("playlist") << QByteArray("GET /stream.m3u HTTP/1.1\r\nRange: bytes=0-\r\n\r\n") << playlist;
  QTest::newRow("unknown") << QByteArray("GET /favicon.ico HTTP/1.1\r\n\r\n") << not_found;
  QTest::newRow("post") << QByteArray("POST / HTTP/1.1\r\n\r\n") << not_found;
}

void tst_httpd::pages() {
  QFETCH(QByteArray, request);
  QFETCH(QByteArray, answer);
  const http_test::read_result r = http_test::fetch(PORT, request);
  // These answers carry no length, so closing the connection is what tells the client that the
  // page is complete.
  QVERIFY(r.closed);
  QCOMPARE(r.bytes, answer);
}

void tst_httpd::plain_stream() {
  producer p;
  QByteArray head;
  const int fd = open_stream(QByteArray(), &head);
  QVERIFY(fd >= 0);
  QCOMPARE(head, QByteArray("HTTP/1.0 200 OK\r\n") + STREAM_HEAD + "Content-Length: 4147200000\r\n\r\n");
  // The 48 header bytes and 480 frames of 8 bytes make 3888 bytes, the audio of ten produced
  // blocks.
  const http_test::read_result r = http_test::read_some(fd, 48 + 8 * 480, 5000);
  QCOMPARE(r.bytes.size(), 48 + 8 * 480);
  QCOMPARE(r.bytes.left(48), http_test::wav_header());
  // A frame holds the left sample in its first four bytes and the right one in the next four.
  for (int i = 48; i < r.bytes.size(); i += 8) {
    QCOMPARE(http_test::le32(r.bytes, i), LEFT_PCM);
    QCOMPARE(http_test::le32(r.bytes, i + 4), RIGHT_PCM);
  }
  close(fd);
  // The producer is still in scope here, and its next exports are what discover the closed socket
  // and free the slot.
  QVERIFY(wait_for_slots(0));
}

void tst_httpd::ranges_data() {
  QTest::addColumn<QByteArray>("range");
  QTest::addColumn<QByteArray>("head");
  // This and the next column cut a slice out of the WAV header, with the end not included. Equal
  // values mean that no header bytes are sent.
  QTest::addColumn<int>("header_from");  // first header byte sent, 48 = none
  QTest::addColumn<int>("header_to");
  QTest::addColumn<bool>("audio");  // live audio follows
  const QByteArray partial = QByteArray("HTTP/1.1 206 Partial Content\r\n") + STREAM_HEAD;
  const QByteArray bad = "HTTP/1.1 416 Range Not Satisfiable\r\nServer: quavel/1.0\r\n\r\n";
  // The length is the total minus the start: 4147200000 - 48 = 4147199952. The last byte named is
  // one below the total.
  QTest::newRow("from 48: audio only")
      << QByteArray("Range: bytes=48-\r\n")
      << partial + "Content-Range: bytes 48-4147199999/4147200000\r\nContent-Length: 4147199952\r\n\r\n"
      << 48 << 48 << true;
  QTest::newRow("from 4096: audio only")
      << QByteArray("Range: bytes=4096-\r\n")
      << partial + "Content-Range: bytes 4096-4147199999/4147200000\r\nContent-Length: 4147195904\r\n\r\n"
      << 48 << 48 << true;
  QTest::newRow("from 10: header from byte 10")
      << QByteArray("Range: bytes=10-\r\n")
      << partial + "Content-Range: bytes 10-4147199999/4147200000\r\nContent-Length: 4147199990\r\n\r\n"
      << 10 << 48 << true;
  QTest::newRow("from 0: whole header")
      << QByteArray("Range: bytes=0-\r\n")
      << partial + "Content-Range: bytes 0-4147199999/4147200000\r\nContent-Length: 4147200000\r\n\r\n"
      << 0 << 48 << true;
  QTest::newRow("0-47: header only")
      << QByteArray("Range: bytes=0-47\r\n")
      << partial + "Content-Range: bytes 0-47/4147200000\r\nContent-Length: 48\r\n\r\n"
      << 0 << 48 << false;
  // Both ends of a range are included, so 4-9 is six bytes and the slice runs from 4 up to but not
  // including 10.
  QTest::newRow("4-9: part of the header")
      << QByteArray("Range: bytes=4-9\r\n")
      << partial + "Content-Range: bytes 4-9/4147200000\r\nContent-Length: 6\r\n\r\n"
      << 4 << 10 << false;
  QTest::newRow("end beyond the stream is cut")
      << QByteArray("Range: bytes=48-99999999999\r\n")
      << partial + "Content-Range: bytes 48-4147199999/4147200000\r\nContent-Length: 4147199952\r\n\r\n"
      << 48 << 48 << true;
  // Audio can only begin on a frame: 50 - 48 = 2 is no multiple of 8, while 4096 - 48 = 4048 is
  // 506 whole frames.
  QTest::newRow("from 50: not a frame") << QByteArray("Range: bytes=50-\r\n") << bad << 48 << 48 << false;
  QTest::newRow("past the end") << QByteArray("Range: bytes=4147200000-\r\n") << bad << 48 << 48 << false;
  // Byte 96 is a valid frame start, six frames after the header, so the order of the two numbers
  // is the sole reason for the refusal.
  QTest::newRow("end before start") << QByteArray("Range: bytes=96-50\r\n") << bad << 48 << 48 << false;
  // The range parser refuses this form, so the request counts as one without a range and gets the
  // full stream with status 200.
  QTest::newRow("suffix form is a plain request")
      << QByteArray("Range: bytes=-500\r\n")
      << QByteArray("HTTP/1.0 200 OK\r\n") + STREAM_HEAD + "Content-Length: 4147200000\r\n\r\n"
      << 0 << 48 << true;
}

void tst_httpd::ranges() {
  QFETCH(QByteArray, range);
  QFETCH(QByteArray, head);
  QFETCH(int, header_from);
  QFETCH(int, header_to);
  QFETCH(bool, audio);
  producer p;
  QByteArray got;
  const int fd = open_stream(range, &got);
  QVERIFY(fd >= 0);
  QCOMPARE(got, head);
  const int header_bytes = header_to - header_from;
  // With audio the stream has no near end, so a fixed amount of 96 frames is read. Without audio,
  // 0 means reading until the server closes, which also proves that nothing follows.
  const http_test::read_result r = http_test::read_some(fd, audio ? header_bytes + 8 * 96 : 0, 5000);
  close(fd);
  // For audio-only and refused ranges both sides are empty here and the comparison holds
  // trivially.
  QCOMPARE(r.bytes.left(header_bytes), http_test::wav_header().mid(header_from, header_bytes));
  if (audio) {
    QCOMPARE(r.bytes.size(), header_bytes + 8 * 96);
    for (int i = header_bytes; i < r.bytes.size(); i += 8) {
      QCOMPARE(http_test::le32(r.bytes, i), LEFT_PCM);
      QCOMPARE(http_test::le32(r.bytes, i + 4), RIGHT_PCM);
    }
  } else {
    QVERIFY2(r.closed, "connection must end after the answer");
    QCOMPARE(r.bytes.size(), header_bytes);
  }
  QVERIFY(wait_for_slots(0));
}

void tst_httpd::busy_slots() {
  producer p;
  const int a = open_stream();
  const int b = open_stream();
  QVERIFY(a >= 0 && b >= 0);
  QVERIFY(wait_for_slots(2));
  // Both slots are taken, so a third stream is turned away at once with a short answer and no
  // body.
  const http_test::read_result third = http_test::fetch(PORT, "GET /stream.wav HTTP/1.1\r\n\r\n");
  QCOMPARE(third.bytes, QByteArray("HTTP/1.0 503 Out of Resources\r\nServer: quavel/1.0\r\n\r\n"));
  // Pages take no slot and are still served when the streams are full, with a text that fits the
  // situation.
  const http_test::read_result index = http_test::fetch(PORT, "GET / HTTP/1.1\r\n\r\n");
  QVERIFY(index.bytes.endsWith(
      "<h2>There are currently no free slots (2 active). Try again later!</h2></body></html>"));
  close(a);
  // The slot is free only after the producer has met the closed socket, so the page must not be
  // fetched before that.
  QVERIFY(wait_for_slots(1));
  QVERIFY(http_test::fetch(PORT, "GET / HTTP/1.1\r\n\r\n")
              .bytes.endsWith("<h2>There are 1 free slots (1 active)</h2></body></html>"));
  close(b);
  QVERIFY(wait_for_slots(0));
}

void tst_httpd::closed_player_frees_slot() {
  // No producer thread runs in this test, so each export happens exactly where it is called and
  // its effect can be checked at once.
  const int fd = open_stream();
  QVERIFY(wait_for_slots(1));
  produce_block();
  // A player that is connected and silent keeps its slot, so the read that looks for a hang-up
  // must not mistake \"no data yet\" for an end.
  QCOMPARE(active_slots(), 1);
  close(fd);
  // Gives the close time to cross the loopback before the next export looks at the socket.
  QThread::msleep(20);
  produce_block();  // end of file on the one-byte read
  QCOMPARE(active_slots(), 0);
}

void tst_httpd::seeking_player_gets_its_old_slot() {
  // A player that seeks hangs up and asks again at once, before the producer
  // has noticed: with every slot taken it must still get its stream.
  const int a = open_stream();
  const int b = open_stream();
  QVERIFY(wait_for_slots(2));
  close(a);
  // The block comes from another thread because this one is about to wait for the response head.
  // The delay lets the new request arrive while both slots still look taken.
  std::thread late_block([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    produce_block();
  });
  QByteArray head;
  const int c = open_stream("Range: bytes=48-\r\n", &head);
  // Joined before the check, since a failed check leaves the function and the thread must not be
  // joinable by then.
  late_block.join();
  QVERIFY2(head.startsWith("HTTP/1.1 206 Partial Content\r\n"), head.constData());
  close(b);
  close(c);
  QThread::msleep(20);
  produce_block();
  QCOMPARE(active_slots(), 0);
}

void tst_httpd::chatty_player_dropped() {
  const int fd = open_stream();
  QVERIFY(wait_for_slots(1));
  produce_block();
  produce_block();
  QCOMPARE(active_slots(), 1);
  // A streaming player has nothing more to say, so a single byte is enough to lose the slot.
  QVERIFY(http_test::send_all(fd, "x"));
  QThread::msleep(20);
  produce_block();
  QCOMPARE(active_slots(), 0);
  // The player got its header and the two blocks before, then the end.
  const http_test::read_result r = http_test::read_some(fd, 0, 3000);
  QVERIFY(r.closed);
  // 48 + 2 * 48 * 8 = 816 bytes. The block that discovers the extra byte is not sent to this
  // player.
  QCOMPARE(r.bytes.size(), 48 + 2 * 48 * 8);
  close(fd);
}

void tst_httpd::stalled_player_dropped() {
  // A player that never reads: once the socket buffers are full every block is
  // skipped, and exactly 8000 ticks after the last complete write it is dropped.
  const int fd = open_stream(QByteArray(), nullptr, 4096);
  QVERIFY(wait_for_slots(1));
  // With all slots free the stream is expected in the first one, and the next check confirms it.
  quavel_httpd_slot &slot = quavel_httpd_slots[0];
  QVERIFY(slot.fd.load() >= 0);
  int written = 0;
  int skipped = 0;  // since the last complete write
  qint64 longest_us = 0;
  for (int i = 0; i < 40000 && slot.fd.load() >= 0; i++) {
    // Remembered before the export, because the slot may be released during the call.
    const uint16_t before = slot.last_write.load();
    QElapsedTimer t;
    t.start();
    produce_block();
    longest_us = std::max(longest_us, t.nsecsElapsed() / 1000);
    if (slot.fd.load() < 0) {
      // Ticks are compared in 16 bits, so the cast keeps the difference right across a wrap: from
      // 65530 to 4 is 10. The drop comes on the first tick beyond the limit, hence the added 1.
      QCOMPARE(uint16_t(quavel_ticks.load() - before), uint16_t(QUAVEL_HTTPD_STALL_TICKS + 1));
      break;
    }
    // An equal tick means that this block was written completely. Any success restarts the count,
    // so a slow player that still takes blocks is not dropped.
    if (slot.last_write.load() == quavel_ticks.load()) {
      written++;
      skipped = 0;
    } else {
      skipped++;
    }
  }
  QCOMPARE(slot.fd.load(), -1);
  QVERIFY(written > 0);
  // The blocks skipped equal the limit exactly, because the following one released the slot and
  // left the loop before being counted.
  QCOMPARE(skipped, QUAVEL_HTTPD_STALL_TICKS);
  // A send time-out would show as a full second; the producer never waits.
  QVERIFY2(longest_us < 500000, qPrintable(QString::number(longest_us)));
  close(fd);
}

void tst_httpd::hostile_requests_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::newRow("request line over 2047 bytes") << "GET /" + QByteArray(3000, 'a') + " HTTP/1.1\r\n\r\n";
  QTest::newRow("header line over 2047 bytes")
      << "GET / HTTP/1.1\r\nX: " + QByteArray(2100, 'a') + "\r\n\r\n";
  // The request never ends and the client stays connected, so the server must give up by its own
  // time-out.
  QTest::newRow("no empty line") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n");
  QTest::newRow("nothing") << QByteArray();
  QTest::newRow("binary junk") << QByteArray::fromHex("00ff13370d0dfe0a7f00800d") + QByteArray(600, '\xee');
  // Bare line feeds do not end a line, so this looks like a request that is still unfinished.
  QTest::newRow("line feeds only") << QByteArray("GET / HTTP/1.1\n\n");
}

void tst_httpd::hostile_requests() {
  QFETCH(QByteArray, bytes);
  const int fd = http_test::connect_to(PORT);
  QVERIFY(fd >= 0);
  // The result is ignored on purpose: the server may hang up before it has taken all of an
  // overlong request.
  http_test::send_all(fd, bytes);
  // The wait is longer than the three seconds allowed below, so a slow close shows up as a
  // measured time and not as a connection left open.
  const http_test::read_result r = http_test::read_some(fd, 0, 4000);
  close(fd);
  QVERIFY2(r.closed, "connection must be closed");
  // A broken request gets no answer at all, not even an error page.
  QCOMPARE(r.bytes, QByteArray());
  QVERIFY2(r.elapsed_ms < 3000, qPrintable(QString::number(r.elapsed_ms)));
  // And the next player is served as usual.
  QVERIFY(http_test::fetch(PORT, "GET /stream.m3u HTTP/1.0\r\n\r\n").bytes.startsWith("HTTP/1.0 200 OK\r\n"));
}

void tst_httpd::trickling_request_bounded() {
  // Header lines just inside the 1 s time-out must not hold the one HTTP
  // thread for ever; the whole request has a few seconds.
  const int fd = http_test::connect_to(PORT);
  QVERIFY(fd >= 0);
  http_test::send_all(fd, "GET / HTTP/1.1\r\n");
  QElapsedTimer t;
  t.start();
  bool closed = false;
  while (!closed && t.elapsed() < 12000) {
    http_test::send_all(fd, "X: y\r\n");
    // The read serves two purposes: it spaces the header lines half a second apart and it notices
    // when the server closes.
    const http_test::read_result r = http_test::read_some(fd, 0, 500);
    QCOMPARE(r.bytes, QByteArray());
    closed = r.closed;
  }
  close(fd);
  QVERIFY(closed);
  // The loop may run for twelve seconds, beyond this bound, so a late close is told apart from
  // none.
  QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
}

void tst_httpd::convert_data() {
  QTest::addColumn<float>("peak_before");
  QTest::addColumn<float>("left");
  QTest::addColumn<float>("right");
  QTest::addColumn<int>("left_pcm");
  QTest::addColumn<int>("right_pcm");
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  QTest::newRow("silence") << 0.0f << 0.0f << 0.0f << 0 << 0;
  QTest::newRow("half") << 0.0f << 0.5f << -0.5f << 1073741824 << -1073741824;
  // One and a half steps become 1 and -1: the fraction is cut towards zero on both sides.
  QTest::newRow("smallest step truncates")
      << 0.0f << 1.5f / 2147483648.0f << -1.5f / 2147483648.0f << 1 << -1;
  // NaN and infinity are both replaced by 0, so neither reaches the player nor stays in the peak
  // memory.
  QTest::newRow("not finite becomes silence") << 0.0f << nan << inf << 0 << 0;
  QTest::newRow("lost peak memory is reset") << nan << 0.5f << 0.25f << 1073741824 << 536870912;
  // The peak of 1.8 is brought down to 0.9, a factor of 0.5, and both channels share it: -0.9
  // becomes -0.45, which keeps the stereo balance.
  QTest::newRow("over the limit is scaled") << 0.0f << 1.8f << -0.9f << int(std::trunc(0.9f * 2147483648.0))
                                            << int(std::trunc(-0.45f * 2147483648.0));
  // The remembered peak sets the gain even when the present sample is quiet: 0.45 / 1.8 * 0.9 =
  // 0.225.
  QTest::newRow("peak memory scales quiet audio")
      << 1.8f << 0.45f << 0.0f << int(std::trunc(0.45f / 1.8f * 0.9f * 2147483648.0)) << 0;
}

void tst_httpd::convert() {
  QFETCH(float, peak_before);
  QFETCH(float, left);
  QFETCH(float, right);
  QFETCH(int, left_pcm);
  QFETCH(int, right_pcm);
  // The peak memory is a global carried from one call to the next, so each row sets its own
  // starting value.
  quavel_httpd_peak = peak_before;
  uint8_t out[8];
  quavel_httpd_convert(&left, &right, 1, out);
  const QByteArray bytes(reinterpret_cast<const char *>(out), 8);
  // One step of tolerance allows for float rounding in the gain.
  QVERIFY(std::abs(http_test::le32(bytes, 0) - left_pcm) <= 1);
  QVERIFY(std::abs(http_test::le32(bytes, 4) - right_pcm) <= 1);
  QVERIFY(std::isfinite(quavel_httpd_peak));
  // Returned to silence, so that a loud row does not turn down the audio of later tests.
  quavel_httpd_peak = 0;
}

void tst_httpd::limiter_holds_loud_audio() {
  // A full-scale tone for one second: nothing overflows, the loudest sample
  // sits at the 0.9 limit, and the peak memory settles just above 0.9 at most.
  quavel_httpd_peak = 0;
  std::vector<float> left(48000), right(48000);
  for (int i = 0; i < 48000; i++) {
    // With an amplitude of 2.0 the tone needs a gain of 0.45 at its peaks to stay at the limit of
    // 0.9.
    left[i] = 2.0f * std::sin(2 * M_PI * 440 * i / 48000.0);
    right[i] = -left[i];
  }
  std::vector<uint8_t> out(48000 * 8);
  quavel_httpd_convert(left.data(), right.data(), 48000, out.data());
  const QByteArray bytes(reinterpret_cast<const char *>(out.data()), int(out.size()));
  int32_t loudest = 0;
  // Steps through the bytes sample by sample, so both channels are searched for the largest
  // magnitude.
  for (int i = 0; i < bytes.size(); i += 4) loudest = std::max(loudest, std::abs(http_test::le32(bytes, i)));
  QVERIFY(loudest <= int32_t(0.9 * 2147483648.0) + 1);
  // The lower bound makes sure that the limiter does not turn the tone down further than needed.
  QVERIFY(loudest > int32_t(0.89 * 2147483648.0));
  // The memory can never exceed the loudest input of 2.0, and after such a tone it must still lie
  // above the limit.
  QVERIFY(quavel_httpd_peak <= 2.0f && quavel_httpd_peak > 0.9f);
  quavel_httpd_peak = 0;
}

// Sockets and threads need no window system, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(tst_httpd)
#include "tst_httpd.moc"
