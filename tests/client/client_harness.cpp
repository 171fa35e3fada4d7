// A headless client for whole-system tests: the client peer, its transport,
// tick thread and JACK client, connected to a server at start. The client
// peer is a process-wide singleton, so a session runs one harness per client.
//
// Reports on standard output, one line each: "READY", "SELF <slot>" once the
// server has admitted it, "TIMEOUT" when the link to the server is lost.
// Closing its standard input ends it cleanly: the JACK client is closed, so
// the JACK server is never left waiting for a vanished client.

#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMutexLocker>
#include <cstdio>
#include <thread>

#include "core/quavel.h"
#include "peer/client_peer.h"
#include "socket/socket_address.h"
#include "socket/transport.h"
#include "sound/jack.h"
#include "timer/timer.h"

namespace {

void say(const char *line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOptions({
      {"server-port", "Server base port on 127.0.0.1.", "port"},
      {"local-port", "First local port to try.", "port"},
      {"jack-name", "JACK client name.", "name", "quavel"},
      {"nickname", "Nickname.", "name", "harness"},
      {"uplink", "Uplink audio type code.", "code", "4"},
      {"downlink", "Downlink audio type code.", "code", "4"},
  });
  parser.process(app);

  static quavel_midi_ring outgoing;
  outgoing.clear();
  quavel_midi_rings = &outgoing;
  quavel_client = new quavel_client_peer;

  if (quavel_sound_init(parser.value("jack-name").toLocal8Bit().constData(), false)) {
    say("NO AUDIO");
    return 2;
  }

  quavel_set_dispatcher(quavel_client_dispatch);
  quavel_socket_init(uint16_t(parser.value("local-port").toUInt()));
  quavel_socket_wait_ready();
  quavel_timer_init(quavel_client_tick);

  quavel_socket_address server;
  if (!resolve(quavel_socket_v4[0], "127.0.0.1", parser.value("server-port").toLatin1().constData(),
               server)) {
    say("NO SERVER");
    return 3;
  }

  quavel_client_peer *peer = quavel_client;
  // The payloads are ours to delete; this harness has no mixer to hand them to.
  QObject::connect(peer, &quavel_client_peer::receivedFaderName, &app,
                   [](uint8_t, uint8_t, QString *s) { delete s; });
  QObject::connect(peer, &quavel_client_peer::receivedFaderIcon, &app,
                   [](uint8_t, uint8_t, QByteArray *b) { delete b; });
  QObject::connect(peer, &quavel_client_peer::receivedFaderEQ, &app,
                   [](uint8_t, uint8_t, QString *s) { delete s; });
  QObject::connect(peer, &quavel_client_peer::receivedFaderSelf, &app, [](uint8_t, uint8_t index) {
    say(QByteArray("SELF ").append(QByteArray::number(index)).constData());
  });
  QObject::connect(&peer->output_pkt, &quavel_output_packetizer::pendingTimeout, &app, [peer] {
    QMutexLocker locker(&peer->lock);
    if (!peer->connected()) return;
    peer->disconnect_locked();
    say("TIMEOUT");
  });

  {
    QMutexLocker locker(&peer->lock);
    peer->connect_locked(server, 0, true, uint8_t(parser.value("downlink").toUInt()),
                         uint8_t(parser.value("uplink").toUInt()), parser.value("nickname").toUtf8(),
                         "<svg/>");
  }
  say("READY");

  std::thread([&app] {
    char line[256];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    }
    QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
  }).detach();
  const int status = app.exec();
  quavel_sound_uninit();
  // The tick and receive threads never stop; leave without running destructors under them.
  std::fflush(stdout);
  _exit(status);
}
