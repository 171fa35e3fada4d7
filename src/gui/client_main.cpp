// Client mode after the options are parsed: the application object, the
// client peer, the window with its stored settings and the command line over
// them, the sound device, the transport and the tick.

#include "gui/client_main.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include "core/quavel.h"
#include "gui/client_window.h"
#include "gui/config.h"
#include "gui/connect.h"
#include "gui/widgets.h"
#include "peer/client_peer.h"
#include "socket/cli.h"
#include "socket/transport.h"
#include "sound/jack.h"
#include "timer/timer.h"

#define QUAVEL_DOUBLE_CLICK_MS 250
#define QUAVEL_AUTO_CONNECT_DELAY_MS 250  // lets the window and the transport settle first
#define QUAVEL_SOCKET_BUFFER_BYTES 30000

// The order matters. QApplication comes before any widget, and quavel_client before the window,
// whose constructor and panels hook into it and skip that when it is null. Stored settings load
// before the options are applied, so the command line wins.
int quavel_client_main(int argc, char **argv, const quavel_options &opts) {
  QApplication app(argc, argv);
  app.setDoubleClickInterval(QUAVEL_DOUBLE_CLICK_MS);

  quavel_midi_rings = new quavel_midi_ring[1];
  quavel_midi_rings[0].clear();

  quavel_client = new quavel_client_peer;
  quavel_window = new QuavelClient;
  QuavelClient &w = *quavel_window;

  w.loadSettings();
  QuavelDeviceSelection &devices = w.config->devices;
  // A negative value means the option was not given, so 0 still overrides the stored setting.
  if (opts.input_jitter >= 0) devices.input_jitter.setValue(opts.input_jitter);
  if (opts.output_jitter >= 0) devices.output_jitter.setValue(opts.output_jitter);

  // A non-zero result means the sound start failed. The user is told and start-up carries on, so
  // the window and the network still come up.
  if (quavel_sound_init(opts.jack_name.c_str(), opts.jack_connect)) {
    new QuavelMessageBox(&w, QObject::tr("NO AUDIO"),
                         QObject::tr("Cannot connect to JACK server or \nsample rate is different from "
                                     "%1Hz or \nlatency is too high")
                             .arg(QUAVEL_SAMPLE_RATE));
  }
  devices.refresh();

  QuavelConnect &c = *w.connect;
  if (opts.has_nickname) c.name.setText(QString::fromUtf8(opts.nickname.c_str()));
  if (opts.icon >= 0) c.icon.setSelection(unsigned(opts.icon));
  if (opts.has_password) c.password.edit.setText(QString::fromUtf8(opts.password_text.c_str()));
  if (opts.has_connect) c.server.updateServer(QString::fromUtf8(opts.connect.c_str()));
  if (opts.uplink_format >= 0) w.config->uplink.select(opts.uplink_format);
  if (opts.downlink_format >= 0) w.config->downlink.select(opts.downlink_format);
  c.buttons.multi_port.setCurrentIndex(quavel_no_multi_port ? 1 : 0);

  // Buffer size and dispatcher are set before the transport starts, so that it finds both in
  // place.
  quavel_socket_buffer_size = QUAVEL_SOCKET_BUFFER_BYTES;
  quavel_set_dispatcher(quavel_client_dispatch);
  quavel_socket_init(uint16_t(opts.port));
  quavel_socket_wait_ready();
  if (opts.cli_port > 0) quavel_cli_init(uint16_t(opts.cli_port));
  quavel_timer_init(quavel_client_tick);

  // Needs the event loop, so it cannot fire before app.exec() below. With the panel as context
  // object, Qt drops the call if the panel is gone by then.
  if (opts.has_connect) QTimer::singleShot(QUAVEL_AUTO_CONNECT_DELAY_MS, &c, &QuavelConnect::handle_connect);

  w.show();
  // Affects only this thread, the one that runs the widgets.
  QThread::currentThread()->setPriority(QThread::LowPriority);
  return app.exec();
}
