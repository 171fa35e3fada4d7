#pragma once
// UDP payload sockets with one receive thread each, and the dispatcher seam
// through which every received datagram reaches its peer.

#include "socket/socket_address.h"

#define QUAVEL_PORTS 15        // ports per family in a multi-port server
#define QUAVEL_DGRAM_MAX 2048  // receive buffer; shorter datagrams are zero-filled to it

extern quavel_socket_address quavel_socket_v4[QUAVEL_PORTS];
extern quavel_socket_address quavel_socket_v6[QUAVEL_PORTS];

// Called on a receive thread for every datagram: source holds the sender's
// address and the receiving descriptor, buffer is QUAVEL_DGRAM_MAX bytes.
using quavel_dispatch_fn = void (*)(const quavel_socket_address &source, const uint8_t *buffer);
void quavel_set_dispatcher(quavel_dispatch_fn fn);

// Starts the payload sockets and their receive threads: 15 ports per family in a
// multi-port server, one per family otherwise (client: first free port upwards).
void quavel_socket_init(uint16_t port);

// Waits until every receive thread has either bound its socket or given up, so
// callers (start-up, tests) can rely on the descriptors in the tables.
void quavel_socket_wait_ready();
