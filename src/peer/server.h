#pragma once
// Server mode entry points used by start-up, the tick thread and the command port.

#include <cstddef>
#include <cstdint>

// Allocates and constructs the quavel_max_peers slots in index order and
// installs the server dispatcher into the transport.
void quavel_server_init();
// Stores the jitter sizes (samples) into every slot: input into the uplink
// buffers, output into the downlink buffers.
void quavel_server_set_jitter(uint16_t input_samples, uint16_t output_samples);
// One 1 ms tick; true while at least one slot is occupied.
bool server_tick();

// Command port "kick=n": frees slot n - 1 exactly as a link time-out does (on
// the main thread, through the slot's pendingTimeout signal). Any n outside
// 1..quavel_max_peers, and any call in client mode, does nothing. Any thread.
void quavel_server_kick(int64_t n);
// Command port "set lyrics.text=": one lyrics reply carrying these bytes
// (at most QUAVEL_RAW_DATA_MAX of them are used) queued to every occupied slot.
// Any thread that holds no slot lock.
void quavel_server_lyrics(const uint8_t *bytes, size_t n);
