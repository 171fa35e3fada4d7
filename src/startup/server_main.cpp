// Server mode after the options are parsed: the console application, the
// per-thread MIDI rings, the peer slots, the transport and the tick.

#include "startup/server_main.h"

#include <QCoreApplication>

#include "core/quavel.h"
#include "peer/server.h"
#include "socket/cli.h"
#include "socket/transport.h"
#include "timer/timer.h"

namespace {
constexpr int32_t QUAVEL_PAYLOAD_SOCKET_BUFFER = 30000;  // bytes, both directions
}

int quavel_server_main(int argc, char **argv, const quavel_options &opts) {
  // argc must outlive the application object, which keeps a reference to it.
  QCoreApplication app(argc, argv);

  // One ring per tick thread; never freed, the tick threads run until exit.
  quavel_midi_rings = new quavel_midi_ring[quavel_ncpu];
  for (uint32_t i = 0; i < quavel_ncpu; i++) quavel_midi_rings[i].clear();

  quavel_server_init();
  quavel_server_set_jitter(uint16_t(quavel_server_jitter_samples(opts.input_jitter)),
                           uint16_t(quavel_server_jitter_samples(opts.output_jitter)));

  quavel_socket_buffer_size = QUAVEL_PAYLOAD_SOCKET_BUFFER;
  quavel_socket_init(uint16_t(opts.port));
  if (opts.cli_port != 0) quavel_cli_init(uint16_t(opts.cli_port));
  quavel_timer_init(server_tick);

  return app.exec();
}
