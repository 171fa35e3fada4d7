// The command port of a client: a real control thread on 127.0.0.1 and a real
// client peer whose reliable queue shows what a command left behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>

#include "core/quavel.h"
#include "peer/client_peer.h"
#include "protocol/protocol.h"
#include "socket/cli.h"

namespace {

constexpr uint16_t CLI_PORT = 34200;
constexpr uint16_t FAKE_SERVER_PORT = 34201;

// Sends one datagram to the command port from a fresh socket.
void send_command(const QByteArray &text) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(CLI_PORT);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, text.constData(), text.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  close(fd);
}

struct queued {
  uint8_t type;
  QByteArray payload;  // the raw payload, fill bytes included
};

QList<queued> take_queue() {
  QList<queued> out;
  QMutexLocker locker(&quavel_client->lock);
  for (quavel_message_node *n = quavel_client->output_pkt.queue.first; n != nullptr; n = n->next) {
    const uint8_t *bytes = nullptr;
    size_t len = 0;
    getRawData(n->data, bytes, len);
    out.append({n->type(), QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(len))});
  }
  quavel_client->output_pkt.queue.clear();
  return out;
}

// Commands are handled in arrival order, so once a marker line shows up in the
// queue everything sent before it has been dealt with.
QList<queued> settle() {
  send_command("set lyrics.text=#marker#");
  QList<queued> got;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 5000) {
    got += take_queue();
    if (!got.isEmpty() && got.last().payload.startsWith("#marker#")) {
      got.removeLast();
      return got;
    }
    QThread::msleep(5);
  }
  qWarning("command port did not answer");
  return {QList<queued>() << queued{0, "timeout"}};
}

// The UDP sockets listening on the command port, as the system lists them.
QString listening_sockets() {
  QProcess ss;
  ss.start("ss", {"-H", "-u", "-l", "-n", "sport", "=", ":" + QString::number(CLI_PORT)});
  ss.waitForFinished(5000);
  return QString::fromLatin1(ss.readAllStandardOutput()).simplified();
}

QByteArray padded(const QByteArray &text) {
  QByteArray p = text;
  while (p.size() % 4 != 0) p.append('\0');
  return p;
}

}  // namespace

class tst_cli_client : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void listens_on_loopback_only();
  void lyrics_data();
  void lyrics();
  void ignored_data();
  void ignored();
  void not_connected_sends_nothing();

 private:
  int server_fd_ = -1;
};

void tst_cli_client::initTestCase() {
  quavel_max_peers = 0;
  quavel_client = new quavel_client_peer();
  // A "connection": entry 0 gets a socket. Nothing ticks, so nothing is sent.
  server_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  {
    QMutexLocker locker(&quavel_client->lock);
    quavel_client->address[0] = quavel_socket_address::make(AF_INET, FAKE_SERVER_PORT);
    quavel_client->address[0].fd = server_fd_;
  }
  quavel_cli_init(CLI_PORT);
  QElapsedTimer t;
  t.start();
  while (listening_sockets().isEmpty() && t.elapsed() < 5000) QThread::msleep(20);
  QCOMPARE(settle().size(), 0);
}

void tst_cli_client::listens_on_loopback_only() {
  const QString out = listening_sockets();
  QVERIFY2(out.contains("127.0.0.1:34200"), qPrintable(out));
  QCOMPARE(out.count(":34200"), 1);  // no wildcard or IPv6 socket besides
}

void tst_cli_client::lyrics_data() {
  QTest::addColumn<QByteArray>("command");
  QTest::addColumn<QByteArray>("text");
  const QByteArray long200 = QByteArray(200, 'x');
  QString umlauts;
  for (int i = 0; i < 130; i++) umlauts += QChar(0xe4);
  QTest::newRow("Hello") << QByteArray("set lyrics.text=Hello") << QByteArray("Hello");
  QTest::newRow("200 characters cut to 128") << "set lyrics.text=" + long200 << QByteArray(128, 'x');
  QTest::newRow("128 characters kept") << "set lyrics.text=" + QByteArray(128, 'y') << QByteArray(128, 'y');
  QTest::newRow("cut counts characters, not bytes")
      << "set lyrics.text=" + umlauts.toUtf8() << umlauts.left(128).toUtf8();
  QTest::newRow("bare prefix: empty line") << QByteArray("set lyrics.text=") << QByteArray();
  QTest::newRow("rest of the line verbatim")
      << QByteArray("set lyrics.text= kick=1 ") << QByteArray(" kick=1 ");
}

void tst_cli_client::lyrics() {
  QFETCH(QByteArray, command);
  QFETCH(QByteArray, text);
  send_command(command);
  const QList<queued> got = settle();
  QCOMPARE(got.size(), 1);
  QCOMPARE(got[0].type, uint8_t(QUAVEL_TYPE_LYRICS_REQUEST));
  QCOMPARE(got[0].payload, padded(text));
}

void tst_cli_client::ignored_data() {
  QTest::addColumn<QByteArray>("command");
  QTest::newRow("kick=1 does nothing in a client") << QByteArray("kick=1");
  QTest::newRow("capital K") << QByteArray("Kick=1");
  QTest::newRow("capital lyrics prefix") << QByteArray("SET LYRICS.TEXT=Hello");
  QTest::newRow("capital S") << QByteArray("Set lyrics.text=Hello");
  QTest::newRow("leading blank") << QByteArray(" set lyrics.text=Hello");
  QTest::newRow("unknown") << QByteArray("hello");
  QTest::newRow("binary") << QByteArray::fromHex("00ff80fe");
}

void tst_cli_client::ignored() {
  QFETCH(QByteArray, command);
  send_command(command);
  QCOMPARE(settle().size(), 0);
}

void tst_cli_client::not_connected_sends_nothing() {
  // Called directly: the control thread would race with the reconnection.
  QMutexLocker locker(&quavel_client->lock);
  const int fd = quavel_client->address[0].fd;
  quavel_client->address[0].fd = -1;
  locker.unlock();
  const QByteArray command = "set lyrics.text=Hello";
  quavel_cli_process(quavel_cli_socket, reinterpret_cast<const uint8_t *>(command.constData()),
                     size_t(command.size()));
  QCOMPARE(take_queue().size(), 0);
  locker.relock();
  quavel_client->address[0].fd = fd;
}

QTEST_GUILESS_MAIN(tst_cli_client)
#include "tst_cli_client.moc"
