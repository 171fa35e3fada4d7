// A live session for a screenshot: a real `quavel --server`, this window's
// client engine connected to it through the real transport and tick, and three
// protocol clients that join with names, icons and tones. Their strips, icons
// and meters reach the mixer the way they do in use.
// Usage: quavel_live_session <output png> [server port, default 35100]

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/quavel.h"
#include "gui/client_window.h"
#include "gui/config.h"
#include "gui/connect.h"
#include "gui/mixer.h"
#include "mixer_scene.h"
#include "peer/client_peer.h"
#include "server_process.h"
#include "socket/transport.h"
#include "test_client.h"
#include "timer/timer.h"

static void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: quavel_live_session <output png> [server port]\n");
    return 1;
  }
  const uint16_t port = uint16_t(argc > 2 ? std::atoi(argv[2]) : 35100);
  quavel_server_process server;
  if (!server.start(port, 8, {"--no-multi-port"})) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  quavel_midi_rings = new quavel_midi_ring[1];
  quavel_midi_rings[0].clear();
  quavel_client = new quavel_client_peer;
  quavel_window = new QuavelClient;
  QuavelClient &w = *quavel_window;
  w.loadSettings();
  w.resize(1280, 800);
  w.show();

  QuavelConnect &c = *w.connect;
  c.name.setText("Robin");
  c.icon.setSelection(7);
  c.server.updateServer(QStringLiteral("127.0.0.1:%1").arg(port));
  c.buttons.multi_port.setCurrentIndex(1);  // the server runs on one port
  quavel_set_dispatcher(quavel_client_dispatch);
  quavel_socket_init(uint16_t(port + 100));
  quavel_socket_wait_ready();
  quavel_timer_init(quavel_client_tick);
  settle(300);
  c.handle_connect();

  // The other musicians, ticking on their own thread at the engine's pace.
  std::atomic<bool> stop{false};
  QThread *players = QThread::create([&] {
    quavel_test_client ada, bjorn, chiara;
    quavel_test_client *all[] = {&ada, &bjorn, &chiara};
    const char *names[] = {"Ada", "Bj\xc3\xb6rn", "Chiara"};
    const double tones[] = {220, 330, 440};
    const float amps[] = {0.5f, 0.12f, 0.03f};
    for (int i = 0; i < 3; i++) {
      if (!all[i]->open(AF_INET, port)) return;
      all[i]->set_tone(tones[i], amps[i], tones[i] * 1.5, amps[i] / 2);
      all[i]->connect_to_server(QString::fromUtf8(names[i]), 0, 4, false,
                                scene_icon(i == 0   ? 0
                                           : i == 1 ? 5
                                                    : 8));
    }
    while (!stop) quavel_test_client::run({&ada, &bjorn, &chiara}, 100);
  });
  players->start();

  settle(2500);
  w.b_mixer.click();
  settle(1000);
  const bool ok = w.grab().save(QString::fromLocal8Bit(argv[1]));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", argv[1]);
  stop = true;
  players->wait();
  server.stop();
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);  // the engine's threads run until the process ends
}
