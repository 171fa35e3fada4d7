#pragma once
// The command port: plain-text UDP commands on 127.0.0.1.

#include <cstddef>
#include <cstdint>

#include "socket/socket_address.h"

extern quavel_socket_address quavel_cli_socket;

// Starts the control thread on 127.0.0.1:port (port 0 = none).
void quavel_cli_init(uint16_t port);
void quavel_cli_process(const quavel_socket_address &source, const uint8_t *bytes, size_t length);
