// The link under loss and over many ports, against a real server: an uplink
// that loses one datagram in every group of three still reaches the mix
// whole, and a multi-port client is served over the 15 ports in its order.

#include <QtTest>

#include "protocol/protocol.h"
#include "server_process.h"
#include "signal_probe.h"
#include "test_client.h"

namespace {

// This file's UDP ports: 31600..31799, 16 per server.
uint16_t next_port = 31600;
uint16_t take_ports() {
  const uint16_t p = next_port;
  next_port = uint16_t(next_port + 16);
  return p;
}

constexpr double FREQ = 400;  // whole cycles in a 10 ms window
constexpr float AMPLITUDE = 0.25f;
constexpr size_t WINDOW = 480;
constexpr size_t WINDOWS = 100;  // one second heard

}  // namespace

class tst_server_link : public QObject {
  Q_OBJECT
 private slots:
  void uplink_loss_data();
  void uplink_loss();
  void multi_port_data();
  void multi_port();
};

void tst_server_link::uplink_loss_data() {
  QTest::addColumn<int>("lost");  // packet number modulo 3 that never leaves, -1 = none
  QTest::newRow("no loss") << -1;
  QTest::newRow("first data datagram of each group") << 0;
  QTest::newRow("second data datagram of each group") << 1;
  QTest::newRow("parity datagram of each group") << 2;
}

void tst_server_link::uplink_loss() {
  QFETCH(int, lost);
  const uint16_t port = take_ports();
  quavel_server_process server;
  QVERIFY(server.start(port, 2, {"--no-multi-port"}));

  quavel_test_client c;
  QVERIFY(c.open(AF_INET, port));
  c.set_tone(FREQ, AMPLITUDE);
  // The connect ping goes out whole; the loss starts with the audio after it.
  c.drop = [lost, sent = 0](uint8_t seq) mutable { return lost >= 0 && ++sent > 15 && seq % 3 == lost; };
  c.connect_to_server("lossy", 0, QUAVEL_TYPE_AUDIO_32_BIT_2CH);
  QVERIFY(quavel_test_client::run({&c}, 1500, [&] { return c.self_index() >= 0; }));
  quavel_test_client::run({&c}, 300);
  const size_t start = c.received_left.size();
  const uint64_t silence = c.silence_messages, damaged = c.damaged();
  const bool got =
      quavel_test_client::run({&c}, 3000, [&] { return c.received_left.size() >= start + WINDOWS * WINDOW; });
  QVERIFY2(got, qPrintable(
                    QString("%1 datagrams, %2 samples heard").arg(c.datagrams).arg(c.received_left.size())));

  // What the server rebuilt and mixed back is a clean sine: any datagram it
  // had to give up would have been concealed, and the window would show it.
  // A few windows may suffer from scheduling on a loaded machine; a failing
  // recovery would spoil nearly all of them.
  int spoiled = 0;
  for (size_t w = 0; w < WINDOWS; w++) {
    const size_t at = start + w * WINDOW;
    const quavel_tone t = quavel_measure_tone(c.received_left.data() + at, WINDOW, FREQ, at);
    if (t.residual > 0.01 * AMPLITUDE || std::fabs(t.amplitude - AMPLITUDE) > 0.01 * AMPLITUDE) spoiled++;
  }
  QVERIFY2(spoiled <= int(WINDOWS / 10),
           qPrintable(QString("%1 of %2 windows spoiled").arg(spoiled).arg(WINDOWS)));
  // The downlink is not what is judged here: a datagram the loaded loopback
  // itself drops shows up as a given-up (damaged) datagram on our side and
  // counts as a spoiled window at most.
  qDebug("downlink: %llu given up, %llu silence messages", (unsigned long long)(c.damaged() - damaged),
         (unsigned long long)(c.silence_messages - silence));
}

void tst_server_link::multi_port_data() {
  QTest::addColumn<int>("family");
  QTest::newRow("ipv4") << AF_INET;
  QTest::newRow("ipv6") << AF_INET6;
}

void tst_server_link::multi_port() {
  QFETCH(int, family);
  const uint16_t port = take_ports();
  quavel_server_process server;
  QVERIFY(server.start(port, 2));

  quavel_test_client c;
  QVERIFY(c.open(family, port));
  c.connect_to_server("ports", 0, QUAVEL_TYPE_AUDIO_16_BIT_2CH, true);
  QVERIFY(quavel_test_client::run({&c}, 1500, [&] { return c.multi_port_granted; }));

  // Ask for a transmit order other than the identity.
  uint8_t order[15];
  for (int k = 0; k < 15; k++) order[k] = uint8_t((7 * k + 3) % 15);
  uint8_t msg[QUAVEL_MSG_AREA] = {5, QUAVEL_TYPE_PORT_ORDER_REQUEST, 0, 0};
  memcpy(msg + 4, order, sizeof(order));
  c.queue(msg);
  QVERIFY(quavel_test_client::run({&c}, 1500, [&] { return c.count(QUAVEL_TYPE_PORT_ORDER_REPLY) > 0; }));

  // The first 1000 datagrams after the grant still come from the base port.
  QVERIFY(quavel_test_client::run({&c}, 4000, [&] { return c.arrivals.size() >= 1500; }));
  for (size_t i = 0; i < 950; i++)
    QVERIFY2(c.arrivals[i].port_index == 0, qPrintable(QString("datagram %1").arg(i)));
  bool seen[15] = {};
  for (size_t i = 1100; i < c.arrivals.size(); i++) {
    const quavel_test_client::arrival a = c.arrivals[i];
    QVERIFY2(
        a.port_index == order[a.pkt_seq % 15],
        qPrintable(
            QString("datagram %1 (number %2) came from port %3").arg(i).arg(a.pkt_seq).arg(a.port_index)));
    seen[a.port_index] = true;
  }
  for (int k = 0; k < 15; k++) QVERIFY2(seen[k], qPrintable(QString("nothing from port %1").arg(k)));
}

QTEST_GUILESS_MAIN(tst_server_link)
#include "tst_server_link.moc"
