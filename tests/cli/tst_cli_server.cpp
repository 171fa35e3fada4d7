// The command port of a running server, seen by three participants: lyrics
// lines reach everybody once, "kick=" removes exactly the slot it names, and
// everything else on the port changes nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "protocol/protocol.h"
#include "server_process.h"
#include "test_client.h"

namespace {

constexpr uint16_t SERVER_PORT = 34400;
constexpr uint16_t CLI_PORT = 34210;
constexpr int PEERS = 3;  // three participants fill every slot, so slot 0 is in use

// Sends one command as a single datagram without a terminating zero or newline, from a fresh
// unbound socket. No answer is read, so a test learns what a command did from what the
// participants receive.
void send_command(const QByteArray &text) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(CLI_PORT);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, text.constData(), text.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  close(fd);
}

}  // namespace

// One server and three participants live through the whole class, and Qt Test runs the slots in
// the order they are declared. Each data row must therefore leave the participants admitted and
// their received lists empty for the next one.
class tst_cli_server : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void listens_on_loopback_only();
  void lyrics_data();
  void lyrics();
  void ignored_data();
  void ignored();
  // Has to come after the lyrics and ignored rows: it removes a participant for the rest of the
  // run, and lyrics_until_marker needs the marker to reach all three.
  void kick_drops_the_named_slot();
  void busy_port_ends_only_the_control_thread();

 private:
  std::vector<quavel_test_client *> clients() { return {&a_, &b_, &c_}; }
  // Runs the participants until each has a lyrics reply `marker` (sent last),
  // then returns each one's lyrics replies before the marker.
  QList<QList<QByteArray>> lyrics_until_marker(const QByteArray &marker);

  quavel_server_process server_;
  quavel_test_client a_, b_, c_;
  QHash<const quavel_test_client *, int> slot_of_;  // remembered: clear_received forgets it
};

void tst_cli_server::initTestCase() {
  QVERIFY(server_.start(SERVER_PORT, PEERS, {"--no-multi-port", "--cli-port", QString::number(CLI_PORT)}));
  for (quavel_test_client *c : clients()) {
    QVERIFY(c->open(AF_INET, SERVER_PORT));
    c->connect_to_server("player");
    // Each participant is admitted before the next one connects. All of them are run meanwhile, so
    // those already admitted keep their links going.
    QVERIFY(quavel_test_client::run(clients(), 5000, [c] { return c->self_index() >= 0; }));
  }
  QList<int> taken;
  for (quavel_test_client *c : clients()) {
    taken.append(c->self_index());
    slot_of_[c] = c->self_index();
  }
  // Which participant got which slot is not assumed; sorted, the three indices must be exactly 0,
  // 1 and 2. The kick test looks its victim up in slot_of_ for the same reason.
  std::sort(taken.begin(), taken.end());
  QCOMPARE(taken, QList<int>({0, 1, 2}));
  for (quavel_test_client *c : clients()) c->clear_received();
}

void tst_cli_server::listens_on_loopback_only() {
  QProcess ss;
  // Lists listening UDP sockets on the port, without a header line and with numeric addresses, so
  // the output can be searched for the literal address and port.
  ss.start("ss", {"-H", "-u", "-l", "-n", "sport", "=", ":" + QString::number(CLI_PORT)});
  QVERIFY(ss.waitForFinished(5000));
  const QString out = QString::fromLatin1(ss.readAllStandardOutput()).simplified();
  QVERIFY2(out.contains("127.0.0.1:34210"), qPrintable(out));
  // A second socket on the same port, for example on another address, would raise this count to 2
  // even though the loopback line is present.
  QCOMPARE(out.count(":34210"), 1);
}

// Turns "nothing happened" into something that can be waited for: the marker is sent after the
// command under test, so a lyrics reply caused by that command is expected ahead of it. Received
// lists are cleared on the way out, so a caller must take what it needs from the return value.
QList<QList<QByteArray>> tst_cli_server::lyrics_until_marker(const QByteArray &marker) {
  send_command("set lyrics.text=" + marker);
  auto has_marker = [&](const quavel_test_client *c) {
    for (const QByteArray &m : c->find(QUAVEL_TYPE_LYRICS_REPLY))
      if (quavel_test_client::text_of(m) == QString::fromUtf8(marker)) return true;
    return false;
  };
  quavel_test_client::run(clients(), 5000,
                          [&] { return has_marker(&a_) && has_marker(&b_) && has_marker(&c_); });
  QList<QList<QByteArray>> out;
  for (quavel_test_client *c : clients()) {
    QList<QByteArray> before;
    for (const QByteArray &m : c->find(QUAVEL_TYPE_LYRICS_REPLY)) {
      if (quavel_test_client::text_of(m) == QString::fromUtf8(marker)) break;
      before.append(m);
    }
    // Makes a missing marker fail in the callers. In ignored() the list is no longer empty; in
    // lyrics() the entry is either a second reply or is itself compared with a lyrics header,
    // where its first byte 'n' (110) matches none of the expected lengths 3, 33 and 1.
    if (!has_marker(c)) before.append("no marker");
    out.append(before);
    c->clear_received();
  }
  return out;
}

void tst_cli_server::lyrics_data() {
  QTest::addColumn<QByteArray>("command");
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("Hello") << QByteArray("set lyrics.text=Hello") << QByteArray("Hello");
  QTest::newRow("200 characters cut to 128")
      << "set lyrics.text=" + QByteArray(200, 'z') << QByteArray(128, 'z');
  // An empty text is still a line: a reply of one word, the bare header, is expected rather than
  // silence.
  QTest::newRow("bare prefix: empty line") << QByteArray("set lyrics.text=") << QByteArray();
}

void tst_cli_server::lyrics() {
  QFETCH(QByteArray, command);
  QFETCH(QByteArray, text);
  send_command(command);
  const QList<QList<QByteArray>> got = lyrics_until_marker("#end#");
  for (const QList<QByteArray> &replies : got) {
    QCOMPARE(replies.size(), 1);
    const QByteArray &m = replies[0];
    QCOMPARE(uint8_t(m[1]), uint8_t(QUAVEL_TYPE_LYRICS_REPLY));
    // Length in words: the header and the text padded with zero bytes.
    QCOMPARE(int(uint8_t(m[0])), 1 + (int(text.size()) + 3) / 4);
    QCOMPARE(m.mid(4, text.size()), text);
    // For "Hello" the length is 1 + (5 + 3) / 4 = 3 words, or 12 bytes: 4 of header, 5 of text and
    // 3 zero bytes checked here.
    QCOMPARE(m.mid(4 + text.size()), QByteArray(m.size() - 4 - text.size(), '\0'));
  }
}

void tst_cli_server::ignored_data() {
  QTest::addColumn<QByteArray>("command");
  // Kick numbers count from one, as "kick=1" for slot 0 shows, so 0 names no slot.
  QTest::newRow("kick=0") << QByteArray("kick=0");
  QTest::newRow("kick=-3") << QByteArray("kick=-3");
  QTest::newRow("kick=junk") << QByteArray("kick=one");
  // With three slots the highest valid number is 3.
  QTest::newRow("kick above the peer count") << QByteArray("kick=4");
  // This is 2^32 + 1. Cut to 32 bits it would become 1 and remove slot 0, so the number must be
  // range-checked before it is narrowed.
  QTest::newRow("kick beyond 32 bits") << QByteArray("kick=4294967297");
  QTest::newRow("Kick=1") << QByteArray("Kick=1");
  QTest::newRow("capital lyrics prefix") << QByteArray("SET LYRICS.TEXT=Hello");
  QTest::newRow("unknown") << QByteArray("set chat.text=Hello");
}

void tst_cli_server::ignored() {
  QFETCH(QByteArray, command);
  send_command(command);
  const QList<QList<QByteArray>> got = lyrics_until_marker("#end#");
  // A participant that the marker did not reach has the "no marker" entry here, so this also fails
  // if one of them is no longer served.
  for (const QList<QByteArray> &replies : got) QCOMPARE(replies.size(), 0);
  // Nobody was dropped, and nobody heard of a departure.
  quavel_test_client::run(clients(), 100);
  for (quavel_test_client *c : clients()) {
    QCOMPARE(c->count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY), 0);
    c->clear_received();
  }
}

void tst_cli_server::kick_drops_the_named_slot() {
  quavel_test_client *victim = nullptr;
  std::vector<quavel_test_client *> others;
  for (quavel_test_client *c : clients()) {
    if (slot_of_[c] == 0)
      victim = c;
    else
      others.push_back(c);
  }
  QVERIFY(victim != nullptr && others.size() == 2);
  send_command("kick=1");
  // Looks for a departure notice about slot 0. Byte 5 of a fader message is the slot index, hence
  // the size check before it is read.
  auto told = [](const quavel_test_client *c) {
    for (const QByteArray &m : c->find(QUAVEL_TYPE_FADER_DISCONNECT_REPLY))
      if (m.size() > 5 && uint8_t(m[5]) == 0) return true;
    return false;
  };
  QElapsedTimer t;
  t.start();
  QVERIFY(quavel_test_client::run(clients(), 5000, [&] { return told(others[0]) && told(others[1]); }));
  // Far sooner than a link time-out (2000 unanswered datagrams, about 3 s).
  QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
  QVERIFY(!told(victim));
  // Slot 0 is free again: a lyrics line now reaches the two others only.
  victim->sending = false;
  // The victim may have received lines before it was removed; starting from an empty list makes
  // the zero count below refer to the "after" line alone.
  victim->clear_received();
  send_command("set lyrics.text=after");
  QVERIFY(quavel_test_client::run(clients(), 5000, [&] {
    return others[0]->count(QUAVEL_TYPE_LYRICS_REPLY) == 1 && others[1]->count(QUAVEL_TYPE_LYRICS_REPLY) == 1;
  }));
  // The others having the line does not prove that the victim was skipped, so a stray copy gets
  // another 200 ms to arrive.
  quavel_test_client::run(clients(), 200);
  QCOMPARE(victim->count(QUAVEL_TYPE_LYRICS_REPLY), 0);
}

void tst_cli_server::busy_port_ends_only_the_control_thread() {
  // The command port of a second server is taken by the first: it says so
  // and serves its players all the same.
  const uint16_t port = SERVER_PORT + 20;
  QProcess second;
  // With a single slot on offer, the participant below can only be admitted if this second server
  // is really serving.
  second.start(QUAVEL_BINARY, {"--server", "--peers", "1", "--port", QString::number(port), "--no-multi-port",
                               "--cli-port", QString::number(CLI_PORT)});
  QVERIFY(second.waitForStarted(5000));
  QElapsedTimer t;
  t.start();
  QByteArray err;
  while (!err.contains('\n') && t.elapsed() < 10000) {
    // The wait watches standard output, the default read channel, so it may last its full 100 ms;
    // standard error is collected after each round until a whole line is there.
    second.waitForReadyRead(100);
    err += second.readAllStandardError();
  }
  QCOMPARE(err, QByteArray("quavel: Cannot bind CLI to IP port 34210: Address already in use\n"));
  while (!quavel_udp_port_taken(AF_INET, port) && t.elapsed() < 10000) QThread::msleep(20);
  // The loop above shares its 10 s with the wait for the error line. Connecting earlier could send
  // the first datagrams to a port that is not yet bound.
  quavel_test_client d;
  QVERIFY(d.open(AF_INET, port));
  d.connect_to_server("late");
  QVERIFY(quavel_test_client::run({&d}, 5000, [&] { return d.self_index() >= 0; }));
  // Admission alone would not show that the process outlives its failed bind, so its state is
  // checked as well.
  QCOMPARE(second.state(), QProcess::Running);
  second.kill();
  second.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(tst_cli_server)
#include "tst_cli_server.moc"
