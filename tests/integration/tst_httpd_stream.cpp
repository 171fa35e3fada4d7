// A media player's view of a running server: the pages, the stream with its
// header and live audio, ranges, busy slots, players that misbehave, and a real
// media tool decoding the stream while a client plays a tone into the server.

#include <QtTest>
#include <atomic>
#include <cmath>
#include <thread>

#include "http_test_client.h"
#include "server_process.h"
#include "signal_probe.h"
#include "test_client.h"

namespace {

constexpr uint16_t HTTP_PORT = 34100;
constexpr uint16_t SERVER_PORT = 34300;
// Spells out HTTP_PORT by hand, as do the playlist row in pages_data() and the ports of the last
// test, so a change of port has to reach them too.
const QByteArray URL = "http://127.0.0.1:34100";
constexpr double TONE_HZ = 440;
constexpr float TONE_LEVEL = 0.25f;

// One participant playing a steady tone into the server, on a thread of its
// own so the server ticks every millisecond while the test plays the media
// player. Only that thread touches the client.
class tone_player {
 public:
  // Starts the thread and waits until the server has given the client a slot. If the client can't
  // open its socket the thread ends at once, and start() still waits out its 20 seconds before it
  // returns false.
  bool start() {
    thread_ = std::thread([this] {
      quavel_test_client c;
      if (!c.open(AF_INET, SERVER_PORT)) return;
      c.uplink = 8;  // 32-bit stereo: the tone arrives as played
      c.set_tone(TONE_HZ, TONE_LEVEL);
      c.connect_to_server("tone");
      // The flag is looked at between slices of 100 ms, so the destructor waits about that long
      // for the thread to end.
      while (run_.load()) {
        quavel_test_client::run({&c}, 100);
        if (c.self_index() >= 0) joined_.store(true);
        // Nobody listens to what the server sends back; dropping it each round keeps it from
        // piling up during the whole test run.
        c.clear_received();
      }
    });
    QElapsedTimer t;
    t.start();
    while (!joined_.load() && t.elapsed() < 20000) QThread::msleep(10);
    return joined_.load();
  }
  // The flag has to fall before the join, or the join would never return. The thread isn't
  // joinable if start() was never reached, and destroying one that still is would terminate the
  // program.
  ~tone_player() {
    run_.store(false);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> run_{true};
  std::atomic<bool> joined_{false};
  std::thread thread_;
};

// Returns the whole reply, status line and headers included, so that callers can check both its
// beginning and its end.
QByteArray get(const QByteArray &path) {
  return http_test::fetch(HTTP_PORT, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes;
}

// Asks for the stream and reads the reply's head, so the next byte on the socket is the first of
// the body. Only a failed connection gives -1: a refusal still returns the socket, and its status
// shows in `head`. Each line in `extra` must bring its own CRLF, as the empty line follows
// directly. The caller closes the socket.
int open_stream(const QByteArray &extra = QByteArray(), QByteArray *head = nullptr, int rcvbuf = 0) {
  const int fd = http_test::connect_to(HTTP_PORT, rcvbuf);
  if (fd < 0) return -1;
  http_test::send_all(fd, "GET /stream.wav HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  const QByteArray h = http_test::read_head(fd, 5000);
  if (head) *head = h;
  return fd;
}

// Polls the index page until it reports `text` or the time runs out; returns
// the elapsed milliseconds, or -1.
qint64 wait_for_index(const QByteArray &text, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    // Each look is a request of its own, which the server answers even while all stream slots are
    // taken.
    if (get("/").contains(text)) return t.elapsed();
    QThread::msleep(100);
  }
  return -1;
}

// The lines between the status and Content-Length. The empty line is left out because
// plain_stream() compares the whole head byte for byte and appends the rest itself.
const char STREAM_HEAD[] =
    "Content-Type: audio/wav\r\nServer: quavel/1.0\r\nCache-Control: no-cache, no-store\r\n"
    "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nConnection: Close\r\n";

}  // namespace

// The tests share one server with two stream slots and one tone player. Several expect exact slot
// counts, so a test that closes its streams waits until the index page shows them free again
// before the next one runs.
class tst_httpd_stream : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void pages_data();
  void pages();
  void plain_stream();
  void ranges_data();
  void ranges();
  void busy_slots();
  void chatty_player_dropped();
  void stalled_player_dropped();
  void hostile_requests_data();
  void hostile_requests();
  void media_tool_reads_stream();
  void media_tool_hears_tone();
  void no_listener_ends_the_program_data();
  void no_listener_ends_the_program();

 private:
  quavel_server_process server_;
  // Its thread goes on after cleanupTestCase() has stopped the server, and ends when this object
  // is destroyed.
  tone_player tone_;
};

void tst_httpd_stream::initTestCase() {
  // The limit of two HTTP connections is what the "2 free slots" texts and busy_slots() count on.
  QVERIFY(server_.start(
      SERVER_PORT, 4,
      {"--no-multi-port", "--httpd", "127.0.0.1:" + QString::number(HTTP_PORT), "--httpd-conns", "2"}));
  QElapsedTimer t;
  t.start();
  int fd = -1;
  // Tries every 20 ms until the HTTP port accepts a connection, so that no later test meets a
  // server that isn't listening yet.
  while (fd < 0 && t.elapsed() < 10000) {
    fd = http_test::connect_to(HTTP_PORT);
    if (fd < 0) QThread::msleep(20);
  }
  QVERIFY2(fd >= 0, "the server's HTTP port does not answer");
  close(fd);
  QVERIFY2(tone_.start(), "the tone player was not admitted");
}

void tst_httpd_stream::cleanupTestCase() { server_.stop(); }

void tst_httpd_stream::pages_data() {
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<QByteArray>("begins");
  QTest::addColumn<QByteArray>("ends");
  const QByteArray html = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n";
  // Holds only while no stream is open.
  const QByteArray free2 = "<h2>There are 2 free slots (0 active)</h2></body></html>";
  QTest::newRow("/") << QByteArray("/") << html << free2;
  QTest::newRow("/index.html") << QByteArray("/index.html") << html << free2;
  // The request's Host line names no port, yet the playlist must give 34100, or a player would try
  // the default HTTP port.
  QTest::newRow("/stream.m3u") << QByteArray("/stream.m3u")
                               << QByteArray("HTTP/1.0 200 OK\r\nContent-Type: audio/mpegurl\r\n")
                               << QByteArray("\r\n\r\nhttp://127.0.0.1:34100/stream.wav\r\n");
  QTest::newRow("/other") << QByteArray("/other") << QByteArray("HTTP/1.0 404 Not Found\r\n")
                          << QByteArray("Click here to go back</a>.</h1><br></body></html>");
  // The counterpart to plain_stream(): a longer path than "/stream.wav" is served, a shorter one
  // is not found.
  QTest::newRow("/stream") << QByteArray("/stream") << QByteArray("HTTP/1.0 404 Not Found\r\n")
                           << QByteArray("</html>");
}

void tst_httpd_stream::pages() {
  QFETCH(QByteArray, path);
  QFETCH(QByteArray, begins);
  QFETCH(QByteArray, ends);
  const QByteArray page = get(path);
  QVERIFY2(page.startsWith(begins), page.constData());
  QVERIFY2(page.endsWith(ends), page.constData());
}

void tst_httpd_stream::plain_stream() {
  // "/stream.wav.bak" is the stream too: only the start of the path counts.
  const int fd = http_test::connect_to(HTTP_PORT);
  QVERIFY(fd >= 0);
  http_test::send_all(fd, "GET /stream.wav.bak HTTP/1.1\r\n\r\n");
  // A live stream has no real length. At 384000 bytes per second the announced one lasts three
  // hours, and it still fits an unsigned 32-bit number.
  QCOMPARE(http_test::read_head(fd, 5000),
           QByteArray("HTTP/1.0 200 OK\r\n") + STREAM_HEAD + "Content-Length: 4147200000\r\n\r\n");
  // The 48-byte WAV header, then 4800 frames of 8 bytes (two channels of 32 bits), which is 100 ms
  // of audio.
  const http_test::read_result r = http_test::read_some(fd, 48 + 8 * 4800, 10000);
  close(fd);
  QCOMPARE(r.bytes.size(), 48 + 8 * 4800);
  QCOMPARE(r.bytes.left(48), http_test::wav_header());
  // The server notices the closed socket only after a while, and the next test needs both slots.
  QVERIFY(wait_for_index("There are 2 free slots", 5000) >= 0);
}

void tst_httpd_stream::ranges_data() {
  QTest::addColumn<QByteArray>("range");
  QTest::addColumn<QByteArray>("status");
  QTest::addColumn<int>("header_from");  // 48 = no header bytes
  QTest::addColumn<bool>("audio");
  QTest::newRow("48-") << QByteArray("48-") << QByteArray("HTTP/1.1 206 Partial Content\r\n") << 48 << true;
  // Byte 50 lies two bytes inside the first 8-byte frame; the reply is a refusal without a body.
  QTest::newRow("50-") << QByteArray("50-") << QByteArray("HTTP/1.1 416 Range Not Satisfiable\r\n") << 48
                       << false;
  // Starts inside the header: 38 header bytes come first, then audio.
  QTest::newRow("10-") << QByteArray("10-") << QByteArray("HTTP/1.1 206 Partial Content\r\n") << 10 << true;
  // Exactly the header, after which the server closes the connection.
  QTest::newRow("0-47") << QByteArray("0-47") << QByteArray("HTTP/1.1 206 Partial Content\r\n") << 0 << false;
}

void tst_httpd_stream::ranges() {
  QFETCH(QByteArray, range);
  QFETCH(QByteArray, status);
  QFETCH(int, header_from);
  QFETCH(bool, audio);
  QByteArray head;
  const int fd = open_stream("Range: bytes=" + range + "\r\n", &head);
  QVERIFY(fd >= 0);
  QVERIFY2(head.startsWith(status), head.constData());
  const int header = 48 - header_from;
  // Without audio the count is 0, which reads until the server closes or the time is up; the else
  // branch below then checks that it did close. With audio the stream would not end by itself, so
  // 480 frames are enough: "10-" reads 38 + 3840 = 3878 bytes.
  const http_test::read_result r = http_test::read_some(fd, audio ? header + 8 * 480 : 0, 10000);
  close(fd);
  QCOMPARE(r.bytes.left(header), http_test::wav_header().mid(header_from));
  if (audio) {
    QCOMPARE(r.bytes.size(), header + 8 * 480);
  } else {
    QVERIFY(r.closed);
    QCOMPARE(r.bytes.size(), header);
  }
  QVERIFY(wait_for_index("There are 2 free slots", 5000) >= 0);
}

void tst_httpd_stream::busy_slots() {
  const int a = open_stream();
  const int b = open_stream();
  QVERIFY(a >= 0 && b >= 0);
  QVERIFY(wait_for_index("There are currently no free slots (2 active). Try again later!", 5000) >= 0);
  // Only the stream is refused while both slots are taken; the index page was served just before.
  QCOMPARE(get("/stream.wav"), QByteArray("HTTP/1.0 503 Out of Resources\r\nServer: quavel/1.0\r\n\r\n"));
  close(a);
  close(b);
  QVERIFY(wait_for_index("There are 2 free slots (0 active)", 5000) >= 0);
}

void tst_httpd_stream::chatty_player_dropped() {
  const int fd = open_stream();
  QVERIFY(fd >= 0);
  // Reading the header and 1 ms of audio first makes sure the stream is running, so the byte sent
  // next can't be taken for part of the request.
  QVERIFY(http_test::read_some(fd, 48 + 8 * 48, 5000).bytes.size() == 48 + 8 * 48);
  QVERIFY(http_test::send_all(fd, "?"));
  // Whatever was already on its way, then the end, within a block or two.
  const http_test::read_result r = http_test::read_some(fd, 0, 5000);
  close(fd);
  QVERIFY(r.closed);
  QVERIFY2(r.elapsed_ms < 3000, qPrintable(QString::number(r.elapsed_ms)));
}

// The small receive buffer of the stalled player fills quickly, so the server's writes soon stop
// completing. The second player is read all the time and must keep its slot.
void tst_httpd_stream::stalled_player_dropped() {
  // A player that stops reading keeps its slot until eight seconds pass
  // without a complete write, and the stream goes on for everybody else.
  const int stalled = open_stream(QByteArray(), nullptr, 4096);
  QVERIFY(stalled >= 0);
  const int reader = open_stream();
  QVERIFY(reader >= 0);
  QElapsedTimer t;
  t.start();
  qint64 read_bytes = 0;
  bool dropped = false;
  while (!dropped && t.elapsed() < 20000) {
    // Empties the reader's socket for 200 ms, which keeps this player from stalling as well and
    // also spaces out the index requests.
    read_bytes += http_test::read_some(reader, 0, 200).bytes.size();
    // One slot still active means that the reader was not dropped along with the other.
    dropped = get("/").contains("There are 1 free slots (1 active)");
  }
  // Taken once for both limits below. At 9200 ms, for example, whole seconds give 9, and the
  // reader must have more than 384000 * 9 / 2 = 1728000 bytes, half the full rate.
  const qint64 elapsed = t.elapsed();
  qInfo("stalled player dropped after %lld ms; the other player read %lld bytes meanwhile", elapsed,
        read_bytes);
  QVERIFY2(dropped, "stalled player kept its slot");
  // The upper limit leaves room for the buffers, which have to fill before the eight seconds
  // begin, and for the time between two looks at the index.
  QVERIFY2(elapsed > 6000 && elapsed < 16000, qPrintable(QString::number(elapsed)));
  // The reading player got audio all along: about 384000 bytes per second.
  QVERIFY2(read_bytes > 384000 * (elapsed / 1000) / 2, qPrintable(QString::number(read_bytes)));
  close(stalled);
  close(reader);
  QVERIFY(wait_for_index("There are 2 free slots", 5000) >= 0);
}

void tst_httpd_stream::hostile_requests_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::newRow("request line over 2047 bytes") << "GET /" + QByteArray(2100, 'x') + " HTTP/1.1\r\n\r\n";
  // The header lines never end, so the server has to give up waiting by itself.
  QTest::newRow("no empty line") << QByteArray("GET /stream.wav HTTP/1.1\r\nHost: x\r\n");
  QTest::newRow("nothing") << QByteArray();
  QTest::newRow("binary junk") << QByteArray::fromHex("8000ff0d0d0a00fe") + QByteArray(300, '\x01');
}

// Each of these must end with the server closing the connection within three seconds without a
// single byte in reply. The test keeps its own end open meanwhile, so the close can't be an answer
// to its leaving.
void tst_httpd_stream::hostile_requests() {
  QFETCH(QByteArray, bytes);
  const int fd = http_test::connect_to(HTTP_PORT);
  QVERIFY(fd >= 0);
  http_test::send_all(fd, bytes);
  const http_test::read_result r = http_test::read_some(fd, 0, 5000);
  close(fd);
  QVERIFY(r.closed);
  QCOMPARE(r.bytes, QByteArray());
  QVERIFY2(r.elapsed_ms < 3000, qPrintable(QString::number(r.elapsed_ms)));
  // The server must still answer an ordinary request afterwards.
  QVERIFY(get("/").endsWith("</body></html>"));
}

// Needs ffprobe on the PATH; if it can't be started, the wait fails at once.
void tst_httpd_stream::media_tool_reads_stream() {
  QProcess probe;
  probe.start("ffprobe",
              {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate,bits_per_sample",
               "-of", "default=noprint_wrappers=1", URL + "/stream.wav"});
  QVERIFY(probe.waitForFinished(20000));
  const QByteArray info = probe.readAllStandardOutput();
  QVERIFY2(info.contains("codec_name=pcm_s32le"), info.constData());
  QVERIFY2(info.contains("channels=2"), info.constData());
  QVERIFY2(info.contains("sample_rate=48000"), info.constData());
  QVERIFY2(info.contains("bits_per_sample=32"), info.constData());
}

void tst_httpd_stream::media_tool_hears_tone() {
  // Two seconds decoded by ffmpeg from the live URL: both channels carry the
  // participant's tone at the level it was played.
  QProcess ffmpeg;
  // The live stream doesn't end by itself, so "-t 2" makes ffmpeg stop. Raw s32le output has no
  // header, which puts frame 0 at byte 0.
  ffmpeg.start("ffmpeg",
               {"-v", "error", "-nostdin", "-i", URL + "/stream.wav", "-t", "2", "-f", "s32le", "-"});
  QVERIFY(ffmpeg.waitForFinished(30000));
  const QByteArray pcm = ffmpeg.readAllStandardOutput();
  // Two seconds are 768000 bytes; nine tenths of that, 691200, will do.
  QVERIFY2(pcm.size() >= 2 * 48000 * 8 * 9 / 10, ffmpeg.readAllStandardError().constData());
  // Windows of 2400 frames hold 22 whole cycles of the tone. A loaded machine
  // may make the jitter buffers conceal a block now and then, so the level is
  // judged by the typical window, not the worst one.
  const qsizetype frames = pcm.size() / 8;
  constexpr int WINDOW = 2400;
  for (int channel = 0; channel < 2; channel++) {
    std::vector<double> amplitudes, residuals;
    std::vector<float> x(WINDOW);
    // Leaves out the first window, where the stream is just starting. A full 96000 frames give 39
    // windows.
    for (qsizetype at = WINDOW; at + WINDOW <= frames; at += WINDOW) {
      // A frame is 8 bytes with the right channel 4 bytes in; dividing by 2^31 brings the samples
      // to the range -1 to 1, the scale of TONE_LEVEL.
      for (int i = 0; i < WINDOW; i++)
        x[i] = float(http_test::le32(pcm, (at + i) * 8 + channel * 4) / 2147483648.0);
      const quavel_tone tone = quavel_measure_tone(x.data(), x.size(), TONE_HZ);
      amplitudes.push_back(tone.amplitude);
      residuals.push_back(tone.residual);
    }
    // Also keeps the medians below from indexing empty lists.
    QVERIFY(amplitudes.size() >= 10);
    // Sorted apart from each other, so the two medians may come from different windows.
    std::sort(amplitudes.begin(), amplitudes.end());
    std::sort(residuals.begin(), residuals.end());
    const double amplitude = amplitudes[amplitudes.size() / 2];
    const double residual = residuals[residuals.size() / 2];
    qInfo("channel %d: median amplitude %.4f, median residual %.5f over %zu windows", channel, amplitude,
          residual, amplitudes.size());
    QVERIFY2(std::abs(amplitude - TONE_LEVEL) < 0.01, qPrintable(QString::number(amplitude)));
    QVERIFY2(residual < 0.01, qPrintable(QString::number(residual)));
  }
}

void tst_httpd_stream::no_listener_ends_the_program_data() {
  QTest::addColumn<QString>("where");
  QTest::addColumn<QByteArray>("message");
  // The port must be the one that the test's own listener occupies.
  QTest::newRow("port taken") << QString("127.0.0.1:34101")
                              << QByteArray("quavel: Could not bind to '127.0.0.1' and '34101'\n");
  // The .invalid domain is reserved and never resolves, so this row fails at the name, before any
  // port matters.
  QTest::newRow("unknown host") << QString("no-such-host.invalid:34102")
                                << QByteArray(
                                       "quavel: Could not bind to 'no-such-host.invalid' and '34102'\n");
}

void tst_httpd_stream::no_listener_ends_the_program() {
  QFETCH(QString, where);
  QFETCH(QByteArray, message);
  // A plain listener (without SO_REUSEPORT) keeps the port to itself.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(34101);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  QCOMPARE(bind(blocker, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  QCOMPARE(listen(blocker, 1), 0);
  QProcess p;
  // A server of its own on another port, so the shared one isn't disturbed.
  p.start(QUAVEL_BINARY, {"--server", "--port", "34310", "--no-multi-port", "--httpd", where});
  const bool finished = p.waitForFinished(20000);
  // Closed before the checks, because a failing QVERIFY returns at once and would leave the port
  // taken for the next row.
  close(blocker);
  QVERIFY(finished);
  // Tells a deliberate exit with code 1 from a crash.
  QCOMPARE(p.exitStatus(), QProcess::NormalExit);
  QCOMPARE(p.exitCode(), 1);
  QCOMPARE(p.readAllStandardError(), message);
}

// Supplies a QCoreApplication, which QProcess relies on, without needing a display.
QTEST_GUILESS_MAIN(tst_httpd_stream)
#include "tst_httpd_stream.moc"
