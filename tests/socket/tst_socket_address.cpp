// The address record and its operations, on real loopback sockets.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>
#include <csignal>
#include <cstring>
#include <string>

#include "socket/socket_address.h"

// Lets QTest carry the struct in data columns. The macro has to stand outside any namespace and
// before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(quavel_socket_address)

namespace {

// Builds an entry without a socket: make() leaves fd at -1, and only the address and port are
// filled in.
quavel_socket_address v4(const char *ip, uint16_t port) {
  quavel_socket_address a = quavel_socket_address::make(AF_INET, port);
  inet_pton(AF_INET, ip, &a.addr.v4.sin_addr);
  return a;
}

quavel_socket_address v6(const char *ip, uint16_t port) {
  quavel_socket_address a = quavel_socket_address::make(AF_INET6, port);
  inet_pton(AF_INET6, ip, &a.addr.v6.sin6_addr);
  return a;
}

// poll() returns 0 on a timeout and -1 on an error, and both count as not readable. Checks that
// nothing arrives therefore always take the full timeout.
bool readable(int fd, int timeout_ms) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  return poll(&p, 1, timeout_ms) == 1;
}

// Runs fn in a forked child and returns what it wrote to standard error;
// `aborted` tells whether it ended by a signal.
template <typename Fn>
std::string in_child(Fn fn, bool &aborted) {
  int pipefd[2];
  // aborted stays untouched on this path, so callers set it to false beforehand.
  if (pipe(pipefd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The abort is expected, so it should leave no core file behind.
    const struct rlimit no_core { 0, 0 };
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGABRT, SIG_DFL);  // not the test library's crash reporter
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    // fn works on the child's copy of memory, so changes to captured variables do not reach the
    // parent. Open descriptors are inherited, though.
    fn();
    // _exit skips the exit handlers and static destructors inherited from the test process, which
    // must run only in the parent.
    _exit(0);
  }
  // The parent has to give up its write end, or the read loop below would never see the end of the
  // pipe.
  close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe has been drained; a child blocked on a full pipe would otherwise
  // never end. status starts at 0, so a failed waitpid() reads as a normal exit.
  waitpid(pid, &status, 0);
  aborted = WIFSIGNALED(status);
  return out;
}

}  // namespace

class TestSocketAddress : public QObject {
  Q_OBJECT

 private slots:
  void layout() {
    const quavel_socket_address a = quavel_socket_address::make(AF_INET6, 30001);
    QCOMPARE(a.family(), 10);  // native Linux AF_INET6
    QCOMPARE(a.port(), uint16_t(30001));
    QCOMPARE(a.fd, -1);
    QVERIFY(!a.valid());
    // length() follows the family, 16 bytes for sockaddr_in and 28 for sockaddr_in6, while the
    // storage is sized for the larger one.
    QCOMPARE(int(quavel_socket_address::make(AF_INET, 1).length()), 16);
    QCOMPARE(int(a.length()), 28);
    QCOMPARE(int(sizeof(a.addr)), 28);
  }

  void compare_data() {
    QTest::addColumn<quavel_socket_address>("a");
    QTest::addColumn<quavel_socket_address>("b");
    QTest::addColumn<bool>("equal");

    // These two entries differ from their partners only in fields that must not count: the
    // descriptor, and the IPv6 flow label and scope.
    quavel_socket_address other_fd = v4("127.0.0.1", 30001);
    other_fd.fd = 7;
    quavel_socket_address flow = v6("::1", 30001);
    flow.addr.v6.sin6_flowinfo = 5;
    flow.addr.v6.sin6_scope_id = 3;

    QTest::newRow("v4 same") << v4("127.0.0.1", 30001) << v4("127.0.0.1", 30001) << true;
    QTest::newRow("v4 descriptor ignored") << v4("127.0.0.1", 30001) << other_fd << true;
    QTest::newRow("v4 port differs") << v4("127.0.0.1", 30001) << v4("127.0.0.1", 30002) << false;
    QTest::newRow("v4 address differs") << v4("127.0.0.1", 30001) << v4("127.0.0.2", 30001) << false;
    QTest::newRow("v6 same") << v6("::1", 30001) << v6("::1", 30001) << true;
    QTest::newRow("v6 flow and scope ignored") << v6("::1", 30001) << flow << true;
    QTest::newRow("v6 address differs") << v6("::1", 30001) << v6("::2", 30001) << false;
    QTest::newRow("families differ") << v4("0.0.0.0", 30001) << v6("::", 30001) << false;
    // An unset family is simply unequal to a known one. A mismatch must be settled before the
    // check that aborts on an unknown family.
    QTest::newRow("unset against v4") << quavel_socket_address::make(0, 0) << v4("0.0.0.0", 0) << false;
  }
  void compare() {
    QFETCH(quavel_socket_address, a);
    QFETCH(quavel_socket_address, b);
    QFETCH(bool, equal);
    QCOMPARE(a.compare(b), equal);
    // Asked both ways round, because the answer must not depend on which side is the receiver.
    QCOMPARE(b.compare(a), equal);
  }

  void incrementPort_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("next");
    QTest::newRow("v4") << int(AF_INET) << 30001 << 30002;
    QTest::newRow("v6") << int(AF_INET6) << 30001 << 30002;
    // The port is stored in network byte order. Adding 1 to the raw field on a little-endian
    // machine would turn 255, bytes 00 ff, into 01 ff, which is 511.
    QTest::newRow("carry into the high byte") << int(AF_INET) << 255 << 256;
    QTest::newRow("wraps at 16 bits") << int(AF_INET6) << 65535 << 0;
  }
  void incrementPort() {
    QFETCH(int, family);
    QFETCH(int, port);
    QFETCH(int, next);
    quavel_socket_address a = quavel_socket_address::make(family, uint16_t(port));
    a.incrementPort();
    QCOMPARE(int(a.port()), next);
    // sin_port and sin6_port lie at the same offset, so the IPv4 view reads the port of either
    // family.
    QCOMPARE(int(ntohs(a.addr.v4.sin_port)), next);
  }

  void socketSetsBuffersOnce() {
    quavel_socket_address a = quavel_socket_address::make(AF_INET, 0);
    QVERIFY(a.socket(30000) >= 0);
    int size = 0;
    socklen_t len = sizeof(size);
    QCOMPARE(getsockopt(a.fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    // Linux doubles the requested buffer size and reports the doubled value, so the check asks for
    // at least 30000 and not for equality.
    QVERIFY(size >= 30000);
    QCOMPARE(getsockopt(a.fd, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
    QVERIFY(size >= 30000);

    bool aborted = false;
    // The entry already owns a descriptor, so a second socket() call must trip the assertion
    // instead of leaking the first one. It runs in a child, and the parent's socket stays open
    // until the close below.
    const std::string err = in_child([&] { a.socket(30000); }, aborted);
    QVERIFY(aborted);
    QVERIFY2(err.find("(fd < 0), function socket") != std::string::npos, err.c_str());
    close(a.fd);
  }

  void unknownFamilyIsInternalError_data() {
    QTest::addColumn<QString>("operation");
    for (const char *op : {"socket", "bind", "recvfrom", "sendto", "incrementPort", "compare", "resolve"})
      QTest::newRow(op) << QString(op);
  }
  void unknownFamilyIsInternalError() {
    QFETCH(QString, operation);
    bool aborted = false;
    const std::string err = in_child(
        [&] {
          // AF_UNIX is a real family that the address record does not handle, so each operation
          // has to reach its internal-error branch.
          quavel_socket_address a = quavel_socket_address::make(AF_UNIX, 1);
          quavel_socket_address b = a;
          quavel_socket_address out;
          uint8_t buf[16] = {};
          a.fd = 0;  // valid, so only the family can stop the operation
          if (operation == "socket") {
            // socket() also asserts that fd is negative. With fd at 0 that assertion would fire
            // first and hide the one under test.
            a.fd = -1;
            a.socket(1000);
          } else if (operation == "bind") {
            a.bind();
          } else if (operation == "recvfrom") {
            a.recvfrom(buf, sizeof(buf));
          } else if (operation == "sendto") {
            a.sendto(buf, sizeof(buf));
          } else if (operation == "incrementPort") {
            a.incrementPort();
          } else if (operation == "compare") {
            // Both sides have the same unknown family, since different families would just compare
            // unequal.
            a.compare(b);
          } else {
            resolve(a, "127.0.0.1", "1", out);
          }
        },
        aborted);
    QVERIFY(aborted);
    // The asserted expression is a literal 0. The comma after the name makes sure that the whole
    // function name matches.
    const std::string expected = "(0), function " + operation.toStdString() + ",";
    QVERIFY2(err.find(expected) != std::string::npos, err.c_str());
  }

  void sendtoWithoutSocketDoesNothing() {
    const quavel_socket_address a = v4("127.0.0.1", 30009);
    const uint8_t byte = 1;
    a.sendto(&byte, 1);  // must neither crash nor assert
    // The entry must also not have gained a socket on the way.
    QVERIFY(!a.valid());
  }

  void resolveKeepsDescriptor_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("withSocket");
    QTest::addColumn<bool>("ok");
    QTest::newRow("v4") << int(AF_INET) << "127.0.0.1" << true << true;
    QTest::newRow("v6") << int(AF_INET6) << "::1" << true << true;
    QTest::newRow("no socket") << int(AF_INET) << "127.0.0.1" << false << false;
    QTest::newRow("v6 text for a v4 entry") << int(AF_INET) << "::1" << true << false;
  }
  void resolveKeepsDescriptor() {
    QFETCH(int, family);
    QFETCH(QString, host);
    QFETCH(bool, withSocket);
    QFETCH(bool, ok);
    quavel_socket_address entry = quavel_socket_address::make(family, 0);
    if (withSocket) QVERIFY(entry.socket(16384) >= 0);
    // Filled with a port and no descriptor that the successful rows cannot produce, so the checks
    // below prove that resolve() wrote them.
    quavel_socket_address out = quavel_socket_address::make(AF_INET, 1);
    QCOMPARE(resolve(entry, host.toLatin1().constData(), "30005", out), ok);
    if (ok) {
      QCOMPARE(out.fd, entry.fd);
      QCOMPARE(out.family(), family);
      QCOMPARE(int(out.port()), 30005);
      quavel_socket_address expected = family == AF_INET ? v4("127.0.0.1", 30005) : v6("::1", 30005);
      QVERIFY(out.compare(expected));
    }
    if (entry.valid()) close(entry.fd);
  }

  // Both families share one port number, and IPv4 datagrams reach only the
  // IPv4 socket.
  void ipv6SocketNeverReceivesIpv4() {
    const uint16_t port = 30060;
    quavel_socket_address six = quavel_socket_address::make(AF_INET6, port);
    QVERIFY(six.socket(30000) >= 0);
    // Bound while no IPv4 socket holds the port, so a socket open to both families would pick up
    // the ping sent next.
    QCOMPARE(six.bind(), 0);

    quavel_socket_address sender4 = v4("127.0.0.1", port);
    QVERIFY(sender4.socket(30000) >= 0);
    const uint8_t ping[3] = {1, 2, 3};
    sender4.sendto(ping, sizeof(ping));
    QVERIFY(!readable(six.fd, 200));

    quavel_socket_address four = quavel_socket_address::make(AF_INET, port);
    QVERIFY(four.socket(30000) >= 0);
    // This bind succeeds only because the IPv6 socket keeps to its own family; one that also
    // covered IPv4 would already occupy the port.
    QCOMPARE(four.bind(), 0);
    sender4.sendto(ping, sizeof(ping));
    QVERIFY(readable(four.fd, 2000));
    QVERIFY(!readable(six.fd, 100));

    uint8_t buf[2048];
    // recvfrom() replaces the address in the entry with the sender's, so a copy is used and four
    // keeps its local address.
    quavel_socket_address from4 = four;
    QCOMPARE(from4.recvfrom(buf, sizeof(buf)), ssize_t(3));
    QCOMPARE(from4.fd, four.fd);
    QCOMPARE(from4.family(), int(AF_INET));

    // An IPv6 datagram arrives, and recvfrom leaves the sender in the entry.
    quavel_socket_address sender6 = v6("::1", port);
    QVERIFY(sender6.socket(30000) >= 0);
    QCOMPARE(sender6.bind(), -1);  // the port is taken on IPv6 as well
    // The failed bind left the socket without a port, so the kernel picks a free one on this first
    // send.
    sender6.sendto(ping, 2);
    QVERIFY(readable(six.fd, 2000));
    const int receiving = six.fd;
    QCOMPARE(six.recvfrom(buf, sizeof(buf)), ssize_t(2));
    QCOMPARE(six.fd, receiving);
    QCOMPARE(six.family(), int(AF_INET6));
    struct sockaddr_in6 local {};
    socklen_t len = sizeof(local);
    // Only the port is taken from the result: the socket was never bound to ::1, so its local
    // address need not be the source address that the receiver saw.
    getsockname(sender6.fd, reinterpret_cast<sockaddr *>(&local), &len);
    QCOMPARE(int(six.port()), int(ntohs(local.sin6_port)));
    QVERIFY(six.compare(v6("::1", ntohs(local.sin6_port))));

    for (int fd : {six.fd, four.fd, sender4.fd, sender6.fd}) close(fd);
  }
};

// Runs without any application object, as the tests use plain system calls and no event loop.
QTEST_APPLESS_MAIN(TestSocketAddress)
#include "tst_socket_address.moc"
