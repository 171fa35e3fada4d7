#pragma once
// Server mode entry points used by start-up and the tick thread.

#include <cstdint>

// Allocates and constructs the quavel_max_peers slots in index order and
// installs the server dispatcher into the transport.
void quavel_server_init();
// Stores the jitter sizes (samples) into every slot: input into the uplink
// buffers, output into the downlink buffers.
void quavel_server_set_jitter(uint16_t input_samples, uint16_t output_samples);
// One 1 ms tick; true while at least one slot is occupied.
bool server_tick();
