// CPU cost of keeping a mixer of 64 visible strips live: every 250 ms all
// meters get new levels (as the server reports them) and the window repaints.
// Prints the process CPU time over the wall time of a bounded run.
// Usage: bench_mixer_paint [seconds, default 10]

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gui/mixer.h"
#include "mixer_scene.h"
#include "peer/client_peer.h"

static double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(quavel);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int peers = 64;

  QuavelMixer mixer;
  mixer.setColumns(16);
  scene_populate(mixer, peers, {});
  mixer.resize(17 * mixer.local.width() + 40, 4 * 620);
  mixer.show();
  for (int i = 0; i < 20; i++) app.processEvents();
  int visible = 0;
  for (int i = 0; i < peers; i++) visible += mixer.peers[i].visibleRegion().isEmpty() ? 0 : 1;

  int step = 0;
  QTimer meters;
  QObject::connect(&meters, &QTimer::timeout, [&] { scene_levels(mixer, peers, step++); });
  QTimer::singleShot(int(seconds * 1000), &app, &QApplication::quit);

  const double cpu0 = cpu_seconds();
  QElapsedTimer wall;
  wall.start();
  meters.start(250);
  app.exec();
  const double cpu = cpu_seconds() - cpu0;
  const double elapsed = wall.elapsed() / 1000.0;
  std::printf("strips visible %d, meter updates %d in %.1f s wall, %.3f s CPU: %.2f%% of one core\n", visible,
              step, elapsed, cpu, 100.0 * cpu / elapsed);
  return 0;
}
