// The one executable: a server with --server, else the client.

#include <QMetaType>

#include <cstdint>

#include "core/quavel.h"
#include "gui/client_main.h"
#include "httpd/httpd.h"
#include "platform/platform.h"
#include "startup/options.h"
#include "startup/server_main.h"

int main(int argc, char **argv) {
  quavel_options opts;
  quavel_parse_options(argc, argv, opts);

  // Parsing must come first because it fills opts.daemon; on failure quavel_errx exits with status
  // 1, so the HTTP daemon is not created.
  if (opts.daemon && !quavel_daemonize())
    quavel_errx(1, "Cannot daemonize");

  create_http_daemon();
  qRegisterMetaType<uint8_t>("uint8_t");

  // Stays 0 unless start-up raised it, and 0 selects the client.
  if (quavel_max_peers > 0)
    return quavel_server_main(argc, argv, opts);
  return quavel_client_main(argc, argv, opts);
}
