// The payload transport: the dispatcher seam in this process, and whole
// processes whose bound sockets are read from outside with ss.

#include <arpa/inet.h>
#include <unistd.h>

#include <QtTest>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/quavel.h"
#include "socket/transport.h"

namespace {

// This process runs a client-mode transport on these ports (one per family).
constexpr uint16_t IN_PROCESS_PORT = 30070;

// Guards the three variables below: record() is called from the transport's receive threads while
// the tests read them on the main thread.
std::mutex seen_mutex;
quavel_socket_address seen_source;
uint8_t seen[QUAVEL_DGRAM_MAX];
// Grows over the whole run and is never reset, so tests wait for a count relative to the one they
// started from.
int seen_count = 0;

// Copies QUAVEL_DGRAM_MAX bytes whatever the datagram's length, so the transport must hand over a
// buffer of that size. Data and count change under one lock, so whoever sees the new count also
// sees its bytes.
void record(const quavel_socket_address &source, const uint8_t *buffer) {
  std::lock_guard<std::mutex> guard(seen_mutex);
  seen_source = source;
  memcpy(seen, buffer, sizeof(seen));
  seen_count++;
}

// Polls for up to five seconds. The lock is held only for the look at the counter; sleeping with
// it would keep record() from making progress.
bool wait_for_count(int n) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 5000) {
    {
      std::lock_guard<std::mutex> guard(seen_mutex);
      if (seen_count >= n) return true;
    }
    QThread::msleep(2);
  }
  return false;
}

struct Listening {
  QList<int> v4, v6;
};

// UDP sockets of process `pid` as `ss` shows them to anyone on the host.
Listening listening(qint64 pid) {
  QProcess ss;
  // Without the header line and with UDP alone, the columns are state, two queue sizes, local
  // address and peer, so the local address is cols[3]. Numeric output keeps ports from turning
  // into service names.
  ss.start("ss", {"-H", "-u", "-l", "-n", "-p"});
  ss.waitForFinished(10000);
  Listening out;
  // The comma ends the number, so that process 123 does not also match pid=1234.
  const QString tag = QString("pid=%1,").arg(pid);
  for (const QString &line : QString::fromLocal8Bit(ss.readAllStandardOutput()).split('\n')) {
    if (!line.contains(tag)) continue;
    const QStringList cols = line.simplified().split(' ');
    if (cols.size() < 4) continue;
    const QString local = cols[3];
    // IPv6 addresses contain colons themselves, so the port starts after the last one: [::]:30000
    // gives 30000. A leading bracket or star then sorts the line under IPv6.
    const int port = local.mid(local.lastIndexOf(':') + 1).toInt();
    (local.startsWith('[') || local.startsWith('*') ? out.v6 : out.v4).append(port);
  }
  // ss promises no order, while the tests compare against ascending ranges.
  std::sort(out.v4.begin(), out.v4.end());
  std::sort(out.v6.begin(), out.v6.end());
  return out;
}

QList<int> range(int first, int count) {
  QList<int> r;
  for (int i = 0; i < count; i++) r.append(first + i);
  return r;
}

// A transport in a child process: the probe, or the real server.
struct Child {
  QProcess proc;

  void start(const QString &program, const QStringList &args) {
    // Standard error stays apart, so a test can count the messages there without the output on the
    // other channel.
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(program, args);
    proc.waitForStarted(10000);
  }
  // Returns false as soon as the process has ended, not only after ten seconds. Reading consumes
  // the output, so the lines before "ready" are gone afterwards.
  bool waitReady() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
      if (proc.readAllStandardOutput().contains("ready"))  // only the probe prints it
        return true;
      proc.waitForReadyRead(100);
      if (proc.state() != QProcess::Running) return false;
    }
    return false;
  }
  // Polls ss until the process shows `sockets` bound ports or time runs out.
  Listening waitListening(int sockets) {
    QElapsedTimer t;
    t.start();
    Listening l;
    while (t.elapsed() < 10000) {
      l = listening(proc.processId());
      // On a timeout the last snapshot is still returned, so the caller's comparison shows which
      // ports are lacking.
      if (l.v4.size() + l.v6.size() >= sockets) break;
      QThread::msleep(50);
    }
    return l;
  }
  // The children run until they are killed. Waiting for the end means their ports are free again
  // before the next test or data row binds.
  ~Child() {
    proc.kill();
    proc.waitForFinished(5000);
  }
};

}  // namespace

class TestTransport : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The mode and the dispatcher are set before the init call, because datagrams can arrive as
    // soon as the sockets are open.
    quavel_max_peers = 0;
    quavel_set_dispatcher(record);
    quavel_socket_init(IN_PROCESS_PORT);
    quavel_socket_wait_ready();
    QVERIFY(quavel_socket_v4[0].valid());
    QVERIFY(quavel_socket_v6[0].valid());
  }

  void oneSocketPerFamilyInClientMode() {
    QCOMPARE(int(quavel_socket_v4[0].port()), int(IN_PROCESS_PORT));
    QCOMPARE(int(quavel_socket_v6[0].port()), int(IN_PROCESS_PORT));
    // In client mode only entry 0 gets sockets. The others must stay without a descriptor but
    // still carry their family.
    for (int k = 1; k < QUAVEL_PORTS; k++) {
      QVERIFY(!quavel_socket_v4[k].valid());
      QVERIFY(!quavel_socket_v6[k].valid());
      QCOMPARE(quavel_socket_v4[k].family(), int(AF_INET));
      QCOMPARE(quavel_socket_v6[k].family(), int(AF_INET6));
    }
  }

  void dispatcherSeesZeroFilledDatagram_data() {
    QTest::addColumn<int>("family");
    QTest::newRow("v4") << int(AF_INET);
    QTest::newRow("v6") << int(AF_INET6);
  }
  void dispatcherSeesZeroFilledDatagram() {
    QFETCH(int, family);
    const bool is4 = family == AF_INET;
    const quavel_socket_address &local = is4 ? quavel_socket_v4[0] : quavel_socket_v6[0];

    quavel_socket_address sender = quavel_socket_address::make(family, 0);
    QVERIFY(sender.socket(30000) >= 0);
    // Port 0 lets the kernel choose a free port, which is read back below to build the expected
    // source.
    QCOMPARE(sender.bind(), 0);
    quavel_socket_address to = sender;
    // resolve() puts the destination into to and keeps the sender's descriptor, so to.sendto()
    // goes out through the bound socket.
    QVERIFY(resolve(sender, is4 ? "127.0.0.1" : "::1", QByteArray::number(IN_PROCESS_PORT).constData(), to));

    int before;
    {
      std::lock_guard<std::mutex> guard(seen_mutex);
      before = seen_count;
    }
    // A full datagram of 0xff first, so stale bytes would show.
    uint8_t big[QUAVEL_DGRAM_MAX];
    memset(big, 0xff, sizeof(big));
    to.sendto(big, sizeof(big));
    // Waiting here makes sure that the 0xff bytes were received before the short datagram follows.
    QVERIFY(wait_for_count(before + 1));
    const uint8_t small[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    to.sendto(small, sizeof(small));
    QVERIFY(wait_for_count(before + 2));

    std::lock_guard<std::mutex> guard(seen_mutex);
    QCOMPARE(memcmp(seen, small, sizeof(small)), 0);
    // Everything past the ten sent bytes has to be zero, although the datagram before it filled
    // the whole buffer.
    for (size_t i = sizeof(small); i < sizeof(seen); i++) QCOMPARE(int(seen[i]), 0);
    QCOMPARE(seen_source.fd, local.fd);  // the receiving socket
    QCOMPARE(seen_source.family(), family);
    // sockaddr_in6 is large enough for either family, and the port lies at the same offset in
    // both, so sin6_port also works for the IPv4 row.
    struct sockaddr_in6 name {};
    socklen_t len = sizeof(name);
    getsockname(sender.fd, reinterpret_cast<sockaddr *>(&name), &len);
    quavel_socket_address expected = quavel_socket_address::make(family, ntohs(name.sin6_port));
    if (is4)
      inet_pton(AF_INET, "127.0.0.1", &expected.addr.v4.sin_addr);
    else
      inet_pton(AF_INET6, "::1", &expected.addr.v6.sin6_addr);
    QVERIFY(seen_source.compare(expected));
    // The table entry stays the local address.
    QCOMPARE(int(local.port()), int(IN_PROCESS_PORT));
    close(sender.fd);
  }

  // The real server, seen from outside: 15 ports per family, or one.
  void serverBindsEveryPort_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("base");
    QTest::addColumn<int>("ports");
    QTest::newRow("multi-port") << QStringList{"--server", "--port", "30000"} << 30000 << 15;
    QTest::newRow("no multi-port") << QStringList{"--server", "--port", "30020", "--no-multi-port"} << 30020
                                   << 1;
  }
  void serverBindsEveryPort() {
    QFETCH(QStringList, args);
    QFETCH(int, base);
    QFETCH(int, ports);
    Child server;
    server.start(QUAVEL_BINARY, args);
    const Listening l = server.waitListening(2 * ports);
    // With multi-port the base 30000 and 15 ports mean 30000 to 30014, in both families.
    QCOMPARE(l.v4, range(base, ports));
    QCOMPARE(l.v6, range(base, ports));
    QCOMPARE(server.proc.state(), QProcess::Running);
  }

  // A server whose port is taken says so once and serves on the other ports.
  void busyServerPortIsSkipped() {
    quavel_socket_address squatter = quavel_socket_address::make(AF_INET, 30032);
    QVERIFY(squatter.socket(30000) >= 0);
    QCOMPARE(squatter.bind(), 0);

    Child server;
    server.start(QUAVEL_BINARY, {"--server", "--port", "30030"});
    // 15 IPv6 ports plus 14 IPv4 ports make 29, since the squatter holds IPv4 port 30032 only.
    const Listening l = server.waitListening(29);
    QList<int> v4 = range(30030, 15);
    v4.removeAll(30032);
    QCOMPARE(l.v4, v4);
    QCOMPARE(l.v6, range(30030, 15));
    QByteArray err;
    // Gives the message up to 100 * 50 ms, or five seconds, to arrive as a whole line.
    for (int i = 0; i < 100 && !err.contains('\n'); i++) {
      server.proc.waitForReadyRead(50);
      err += server.proc.readAllStandardError();
    }
    // The extra pause gives a repeated message time to show up, without which a count of 1 would
    // prove little.
    QThread::msleep(200);
    err += server.proc.readAllStandardError();
    QCOMPARE(err.count("Cannot bind to IP port"), 1);
    QVERIFY2(err.contains("Cannot bind to IP port: Address already in use"), err.constData());
    QCOMPARE(server.proc.state(), QProcess::Running);
    close(squatter.fd);
  }

  // Clients on one host take the next free port above the requested one.
  void clientsBindConsecutivePorts() {
    quavel_socket_address squatter = quavel_socket_address::make(AF_INET6, 30052);
    QVERIFY(squatter.socket(30000) >= 0);
    QCOMPARE(squatter.bind(), 0);

    Child first, second, third;
    first.start(SOCKET_PROBE, {"client", "30050"});
    // Each client has to be ready before the next one starts, as the expected ports depend on who
    // binds first.
    QVERIFY(first.waitReady());
    second.start(SOCKET_PROBE, {"client", "30050"});
    QVERIFY(second.waitReady());
    third.start(SOCKET_PROBE, {"client", "30050"});
    QVERIFY(third.waitReady());

    QCOMPARE(first.waitListening(2).v4, QList<int>{30050});
    QCOMPARE(first.waitListening(2).v6, QList<int>{30050});
    QCOMPARE(second.waitListening(2).v4, QList<int>{30051});
    QCOMPARE(second.waitListening(2).v6, QList<int>{30051});
    // The families search independently: IPv6 30052 is taken.
    QCOMPARE(third.waitListening(2).v4, QList<int>{30052});
    // The third client finds 30050 and 30051 taken by the other clients and 30052 by the squatter,
    // so its two families end up on different ports.
    QCOMPARE(third.waitListening(2).v6, QList<int>{30053});
    close(squatter.fd);
  }
};

// Provides a QCoreApplication for the child processes and needs no display.
QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
