// The command port: plain-text UDP commands from scripts on this machine.

#include "socket/cli.h"

quavel_socket_address quavel_cli_socket{{}, -1};

void quavel_cli_init(uint16_t port) { (void)port; }

void quavel_cli_process(const quavel_socket_address &source, const uint8_t *bytes, size_t length) {
  (void)source;
  (void)bytes;
  (void)length;
}
