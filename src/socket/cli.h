#pragma once
// The command port: plain-text UDP commands on 127.0.0.1.

#include <cstddef>
#include <cstdint>

#include "socket/socket_address.h"

extern quavel_socket_address quavel_cli_socket;

// Starts the control thread on 127.0.0.1:port (port 0 = none).
void quavel_cli_init(uint16_t port);
// The control thread's body: binds 127.0.0.1 at quavel_cli_socket's port and
// hands every command datagram to quavel_cli_process. Returns only on failure.
void quavel_cli_receive();
// One command datagram (not zero-terminated) from source.
void quavel_cli_process(const quavel_socket_address &source, const uint8_t *bytes, size_t length);
