// Relayed chat and lyrics, the welcome file, the command port's lyrics and
// kick, and the mixer state a newcomer receives, against a real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryFile>
#include <QtTest>
#include <memory>

#include "protocol/protocol.h"
#include "server_process.h"
#include "test_client.h"

namespace {

// This file's UDP ports: 31200..31399, 20 per server (the last one for the
// command port).
uint16_t next_port = 31200;
// Hands out the first port of a fresh block of 20, so no two servers started here share one: the
// first call returns 31200, the second 31220. The range in the comment above holds ten blocks;
// five are used, because chat_lyrics_welcome runs once per data row.
uint16_t take_ports() {
  const uint16_t p = next_port;
  next_port = uint16_t(next_port + 20);
  return p;
}

// Both conditions matter: callers use self_index() as a slot number straight afterwards, and a
// negative one names no slot.
bool connected(quavel_test_client &c) { return c.count(QUAVEL_TYPE_PING_REPLY) > 0 && c.self_index() >= 0; }

// Keeps the order in which find() returns the messages, so comparing the result with a list checks
// order and count as well as wording.
QStringList texts(const quavel_test_client &c, uint8_t type) {
  QStringList out;
  for (const QByteArray &m : c.find(type)) out << quavel_test_client::text_of(m);
  return out;
}

// Fire and forget: the datagram leaves from a throwaway socket and no reply is read, so a caller
// has to wait for the command's effect with run(). The text goes out without a terminating zero.
void send_command(uint16_t port, const QByteArray &text) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, text.constData(), size_t(text.size()), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  close(fd);
}

}  // namespace

// Each test starts its own server process on its own ports, so none depends on what another left
// behind.
class tst_server_relay : public QObject {
  Q_OBJECT
 private slots:
  void chat_lyrics_welcome_data();
  void chat_lyrics_welcome();
  void newcomer_mixer_state();
  void oversized_name_and_icon();
  void concurrent_cross_slot_traffic();
};

void tst_server_relay::chat_lyrics_welcome_data() {
  QTest::addColumn<int>("family");
  QTest::newRow("ipv4") << AF_INET;
  QTest::newRow("ipv6") << AF_INET6;
}

// Three clients join one server, which lets the test check that the relayed lines come back to
// their sender as well as to the others.
void tst_server_relay::chat_lyrics_welcome() {
  QFETCH(int, family);
  QTemporaryFile welcome;
  QVERIFY(welcome.open());
  // Longer than the 128 characters expected back. The third welcome message must still be "Play
  // nice", so the excess has to be dropped and not sent on as a line of its own.
  const QString long_line = QString(200, QChar(u'w'));
  welcome.write(QByteArray("Welcome to the session\n") + long_line.toUtf8() + "\nPlay nice\n");
  // Writes are buffered, so without the flush the server process could read an empty or partial
  // file. The file object is declared before the server and therefore outlives it.
  welcome.flush();

  const uint16_t port = take_ports();
  // The last port of the block, 31219 for a block that starts at 31200.
  const uint16_t cli = uint16_t(port + 19);
  quavel_server_process server;
  QVERIFY(server.start(
      port, 4,
      {"--no-multi-port", "--welcome-msg-file", welcome.fileName(), "--cli-port", QString::number(cli)}));

  quavel_test_client bob, alice, carol;
  const std::vector<quavel_test_client *> all = {&bob, &alice, &carol};
  QVERIFY(bob.open(family, port));
  QVERIFY(alice.open(family, port));
  QVERIFY(carol.open(family, port));
  bob.connect_to_server("bob");
  alice.connect_to_server("alice");
  carol.connect_to_server("carol");
  QVERIFY(quavel_test_client::run(all, 2000,
                                  [&] { return connected(bob) && connected(alice) && connected(carol); }));

  // Kept for the kick at the end. The command counts slots from one and the protocol from zero, so
  // slot 1 is kicked with "kick=2".
  const int carol_slot = carol.self_index();
  // The welcome lines come before anything else the server queues.
  for (quavel_test_client *c : all) {
    // Guards the indexing below; a failed QVERIFY leaves the test function at once.
    QVERIFY(c->control.size() >= 3);
    for (int i = 0; i < 3; i++) QCOMPARE(uint8_t(c->control[i][1]), uint8_t(QUAVEL_TYPE_CHAT_REPLY));
    QCOMPARE(quavel_test_client::text_of(c->control[0]), QString("Welcome to the session"));
    QCOMPARE(quavel_test_client::text_of(c->control[1]), long_line.left(128));
    QCOMPARE(quavel_test_client::text_of(c->control[2]), QString("Play nice"));
    // The waits and exact list comparisons further down count from here, so the welcome lines must
    // be gone by then.
    c->clear_received();
  }

  // The limit of 164 covers the whole line with its prefix: "[bob]: " takes 7 characters, which
  // leaves 157 of the 200.
  const QString cut = (QStringLiteral("[bob]: ") + QString(200, QChar(u'x'))).left(164);
  bob.queue_chat("hi");
  bob.queue_chat(QByteArray(200, 'x'));
  uint8_t lyrics_line[QUAVEL_MSG_AREA];
  // The length 5 leaves out the terminating zero of the literal.
  setRawData(lyrics_line, QUAVEL_TYPE_LYRICS_REQUEST, reinterpret_cast<const uint8_t *>("la la"), 5, 0);
  alice.queue(lyrics_line);
  send_command(cli, "set lyrics.text=Hello");
  // Two lines of each kind are due at every client: bob's two chat lines, and one lyrics line each
  // from alice and the command port.
  QVERIFY(quavel_test_client::run(all, 2000, [&] {
    for (quavel_test_client *c : all) {
      if (texts(*c, QUAVEL_TYPE_CHAT_REPLY).size() < 2 || texts(*c, QUAVEL_TYPE_LYRICS_REPLY).size() < 2)
        return false;
    }
    return true;
  }));
  for (quavel_test_client *c : all) {
    QCOMPARE(texts(*c, QUAVEL_TYPE_CHAT_REPLY), QStringList({"[bob]: hi", cut}));
    // Checks the expected value itself, because left() would quietly return a shorter string.
    QCOMPARE(cut.size(), 164);
    QStringList lyrics = texts(*c, QUAVEL_TYPE_LYRICS_REPLY);
    // The two lyrics lines reach the server through different sockets, so their order is not
    // fixed. Sorting puts "Hello" first, as capitals sort before small letters.
    lyrics.sort();
    QCOMPARE(lyrics, QStringList({"Hello", "la la"}));
  }

  // The command port's kick frees carol's slot; the others are told.
  send_command(cli, QByteArray("kick=") + QByteArray::number(carol_slot + 1));
  QVERIFY(quavel_test_client::run(all, 2000, [&] {
    return bob.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY) > 0 &&
           alice.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY) > 0;
  }));
  // Byte 5 of a fader reply holds the slot it is about.
  QCOMPARE(uint8_t(bob.find(QUAVEL_TYPE_FADER_DISCONNECT_REPLY).first()[5]), uint8_t(carol_slot));
  QCOMPARE(carol.count(QUAVEL_TYPE_FADER_DISCONNECT_REPLY), 0);
}

// The first client changes gain, pan and equalizer of its own slot, then a second one joins and
// must be told about them without asking.
void tst_server_relay::newcomer_mixer_state() {
  const uint16_t port = take_ports();
  quavel_server_process server;
  // More than 32 slots are needed to make the server send a second block of values.
  QVERIFY(server.start(port, 40, {"--no-multi-port"}));

  const char *eq = "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n";
  quavel_test_client first;
  QVERIFY(first.open(AF_INET, port));
  first.connect_to_server("first");
  QVERIFY(quavel_test_client::run({&first}, 1500, [&] { return connected(first); }));
  const uint8_t slot = uint8_t(first.self_index());
  // Slots are given out from the top, 39 and then 38 of 0..39, so the changed slot lies in the
  // second block.
  QCOMPARE(slot, uint8_t(39));
  uint8_t msg[QUAVEL_MSG_AREA];
  const float half = 0.5f, right = 0.25f;
  setFaderValue(msg, QUAVEL_TYPE_FADER_GAIN_REQUEST, 0, slot, &half, 1);
  first.queue(msg);
  setFaderValue(msg, QUAVEL_TYPE_FADER_PAN_REQUEST, 0, slot, &right, 1);
  first.queue(msg);
  setFaderData(msg, QUAVEL_TYPE_FADER_EQ_REQUEST, 0, slot, reinterpret_cast<const uint8_t *>(eq), strlen(eq));
  first.queue(msg);
  // The equalizer text was queued last, so its reply serves as the sign that the gain and pan
  // before it have been handled too.
  QVERIFY(
      quavel_test_client::run({&first}, 1500, [&] { return first.count(QUAVEL_TYPE_LOCAL_EQ_REPLY) > 0; }));

  quavel_test_client newcomer;
  QVERIFY(newcomer.open(AF_INET, port));
  newcomer.connect_to_server("newcomer");
  QVERIFY(quavel_test_client::run({&first, &newcomer}, 1500, [&] { return connected(newcomer); }));
  QCOMPARE(newcomer.self_index(), 38);

  // Two blocks of 32 gains and pans, then the others' equalizer texts.
  const QList<QByteArray> &got = newcomer.control;
  QVERIFY(got.size() >= 5);
  const uint8_t order[4] = {QUAVEL_TYPE_FADER_GAIN_REPLY, QUAVEL_TYPE_FADER_PAN_REPLY,
                            QUAVEL_TYPE_FADER_GAIN_REPLY, QUAVEL_TYPE_FADER_PAN_REPLY};
  for (int i = 0; i < 4; i++) {
    const uint8_t *m = reinterpret_cast<const uint8_t *>(got[i].constData());
    QCOMPARE(m[1], order[i]);
    float values[QUAVEL_MAX_PKT];
    uint8_t mix, first_index;
    size_t n;
    QVERIFY(getFaderValue(m, mix, first_index, values, n));
    QCOMPARE(n, size_t(32));
    // Messages 0 and 1 describe slots from 0, messages 2 and 3 slots from 32.
    QCOMPARE(first_index, uint8_t(i < 2 ? 0 : 32));
    const bool gains = order[i] == QUAVEL_TYPE_FADER_GAIN_REPLY;
    for (size_t k = 0; k < n; k++) {
      // Turns a position in the block into a slot number: slot 39 is k = 7 in the block that
      // starts at 32.
      const size_t s = first_index + k;
      // Untouched slots report gain 1 and pan 0; slot 39 must report 0.5 and 0.25.
      float expected = gains ? 1.0f : 0.0f;
      if (s == slot) expected = gains ? half : right;
      // The failure text names slot and value, since the loops compare 128 values in all.
      QVERIFY2(std::fabs(values[k] - expected) < 1e-3f,
               qPrintable(QString("slot %1: %2").arg(s).arg(values[k])));
    }
  }
  const QByteArray eq_reply = got[4];
  QCOMPARE(uint8_t(eq_reply[1]), uint8_t(QUAVEL_TYPE_FADER_EQ_REPLY));
  QCOMPARE(uint8_t(eq_reply[5]), slot);
  // The text starts at byte 8, and taking only its own length leaves out whatever follows it in
  // the message.
  QCOMPARE(eq_reply.mid(8, int(strlen(eq))), QByteArray(eq));
}

void tst_server_relay::oversized_name_and_icon() {
  // A raw request can carry 1016 bytes, a fader reply only 1012: the server
  // keeps serving and shortens them, a name at a character boundary.
  const uint16_t port = take_ports();
  quavel_server_process server;
  QVERIFY(server.start(port, 2, {"--no-multi-port"}));
  const QString name(508, QChar(0xE9));  // 1016 bytes of two-byte characters
  const QByteArray icon(1016, 'i');
  quavel_test_client big, other;
  QVERIFY(big.open(AF_INET, port));
  QVERIFY(other.open(AF_INET, port));
  other.connect_to_server("other");
  // The other client joins first, so that it is there to be told when the one with the long name
  // arrives.
  QVERIFY(quavel_test_client::run({&big, &other}, 1500, [&] { return connected(other); }));
  big.connect_to_server(name, 0, 4, false, icon);
  QVERIFY(quavel_test_client::run({&big, &other}, 1500, [&] {
    return other.count(QUAVEL_TYPE_FADER_NAME_REPLY) >= 2 && other.count(QUAVEL_TYPE_FADER_ICON_REPLY) >= 2;
  }));
  const QByteArray name_reply = other.find(QUAVEL_TYPE_FADER_NAME_REPLY).last();
  const QByteArray icon_reply = other.find(QUAVEL_TYPE_FADER_ICON_REPLY).last();
  // text_of() steps over a plain message header, so mid(4) first drops the four extra bytes of a
  // fader reply. 506 characters of two bytes fill the 1012 bytes exactly.
  QCOMPARE(quavel_test_client::text_of(name_reply.mid(4)), name.left(506));
  QCOMPARE(icon_reply.mid(8), icon.left(1012));
  // Everyone is still served: a chat line goes round (cut to 164 characters).
  big.queue_chat("still here");
  // With this name the cut leaves the bracket and 163 name characters; the words of the message
  // are no longer part of the line.
  const QString line = ("[" + name.left(506) + "]: still here").left(164);
  QVERIFY(quavel_test_client::run({&big, &other}, 1500,
                                  [&] { return texts(other, QUAVEL_TYPE_CHAT_REPLY).contains(line); }));
}

void tst_server_relay::concurrent_cross_slot_traffic() {
  // Every path that reaches other slots at once, on four tick threads, while
  // newcomers are admitted and slots are kicked: the server must come out of
  // it serving everyone (a lock cycle would freeze it).
  const uint16_t port = take_ports();
  const uint16_t cli = uint16_t(port + 19);
  quavel_server_process server;
  // Eight clients stay for the whole test, so four slots are spare for the newcomers.
  QVERIFY(server.start(port, 12, {"--no-multi-port", "--ncpu", "4", "--cli-port", QString::number(cli)}));
  // Owns the clients on the heap, so the plain pointers in the second list stay valid while this
  // vector grows.
  std::vector<std::unique_ptr<quavel_test_client>> owned;
  std::vector<quavel_test_client *> all;
  for (int i = 0; i < 8; i++) {
    owned.emplace_back(new quavel_test_client);
    // Even numbers join over IPv4 and odd ones over IPv6, all on the same port.
    QVERIFY(owned.back()->open(i % 2 ? AF_INET6 : AF_INET, port));
    owned.back()->connect_to_server(QString("p%1").arg(i));
    all.push_back(owned.back().get());
  }
  QVERIFY(quavel_test_client::run(all, 3000, [&] {
    for (quavel_test_client *c : all) {
      if (!connected(*c)) return false;
    }
    return true;
  }));
  const char *eq = "filtersize 0.0ms 2.0ms\nnorm\n150 1\n1000 0\n";
  uint8_t msg[QUAVEL_MSG_AREA];
  // Every client queues 75 messages, five in each of 15 rounds, before run() is called again.
  for (int round = 0; round < 15; round++) {
    for (size_t i = 0; i < all.size(); i++) {
      // The target moves on by one client each round. In round 3, client 6 aims at client (6 + 3)
      // % 8 = 1, so within a round each client is aimed at once.
      const uint8_t target = uint8_t(all[(i + size_t(round)) % all.size()]->self_index());
      const float value = 0.1f * float(round % 10);
      setFaderValue(msg, QUAVEL_TYPE_FADER_GAIN_REQUEST, 0, target, &value, 1);
      all[i]->queue(msg);
      setFaderValue(msg, QUAVEL_TYPE_FADER_PAN_REQUEST, 0, target, &value, 1);
      all[i]->queue(msg);
      setFaderData(msg, QUAVEL_TYPE_FADER_EQ_REQUEST, 0, target, reinterpret_cast<const uint8_t *>(eq),
                   strlen(eq));
      all[i]->queue(msg);
      all[i]->queue_chat(QByteArray("round ") + QByteArray::number(round));
      // Renames the client, which is why the final wait looks for "[again]" and not "[p0]".
      setRawData(msg, QUAVEL_TYPE_NAME_REQUEST, reinterpret_cast<const uint8_t *>("again"), 5, 0);
      all[i]->queue(msg);
    }
  }
  // Meanwhile newcomers come and are kicked again.
  for (int k = 0; k < 6; k++) {
    quavel_test_client newcomer;
    QVERIFY(newcomer.open(AF_INET, port));
    newcomer.connect_to_server("newcomer");
    // A fresh copy for each newcomer: the newcomer dies at the end of the pass, and its pointer
    // must not stay in the lasting list.
    std::vector<quavel_test_client *> with = all;
    with.push_back(&newcomer);
    // Running the whole set keeps the queued traffic moving while the newcomer is admitted; that
    // overlap is the point of the test.
    QVERIFY(quavel_test_client::run(with, 2000, [&] { return connected(newcomer); }));
    send_command(cli, QByteArray("kick=") + QByteArray::number(newcomer.self_index() + 1));
    // Without a condition this only lets time pass, so that the kick can act before the newcomer
    // object is destroyed.
    quavel_test_client::run(with, 50);
  }
  // Everything queued gets through, and a last line reaches everyone.
  QVERIFY(quavel_test_client::run(all, 20000, [&] {
    for (quavel_test_client *c : all) {
      if (!c->delivered()) return false;
    }
    return true;
  }));
  for (quavel_test_client *c : all) c->clear_received();
  all[0]->queue_chat("the end");  // behind every reply still queued for each of them
  // The long limit allows for the backlog: 120 chat lines to eight clients make 960 chat replies
  // alone.
  QVERIFY(quavel_test_client::run(all, 20000, [&] {
    for (quavel_test_client *c : all) {
      if (!texts(*c, QUAVEL_TYPE_CHAT_REPLY).contains("[again]: the end")) return false;
    }
    return true;
  }));
}

QTEST_GUILESS_MAIN(tst_server_relay)
#include "tst_server_relay.moc"
