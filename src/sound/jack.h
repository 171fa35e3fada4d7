#pragma once
// The client's sound device: one JACK client per process with two audio inputs,
// two audio outputs and a MIDI port in each direction. init and uninit run on
// the main thread; the process callback runs on JACK's real-time thread and
// hands every period to the process's client peer (quavel_client).
//
// The device-selection panel is written against the small backend interface
// below; with JACK it describes one fixed device.

#include <jack/jack.h>

#define QUAVEL_SOUND_CLIENT_NAME "quavel"  // default JACK client name
#define QUAVEL_SOUND_PORTS 6

// Opens the JACK client (an already running server at 48000 Hz is required),
// registers and activates the six ports and, when auto_connect is set, wires them
// to the physical ports. Returns true on FAILURE; the client is then closed.
bool quavel_sound_init(const char *client_name, bool auto_connect);
// Switches the callback to silence, disconnects, deactivates, unregisters and
// closes. Does nothing when no client is open.
void quavel_sound_uninit();
// The process callback; always returns 0.
int quavel_sound_process(jack_nframes_t nframes, void *arg);
// True while a JACK client is open (between a successful init and uninit).
bool quavel_sound_is_open();

// Audio-backend interface. With JACK: one device "JACK", two channels, system period.
void quavel_sound_rescan();
int quavel_sound_max_devices();
const char *quavel_sound_get_device_name(int index);
bool quavel_sound_is_input_device(int index);
bool quavel_sound_is_output_device(int index);
int quavel_sound_set_input_device(int index);   // -1 only queries; returns the current index
int quavel_sound_set_output_device(int index);  // -1 only queries; returns the current index
const char *quavel_sound_get_input_status();
const char *quavel_sound_get_output_status();
int quavel_sound_max_input_channel();
int quavel_sound_max_output_channel();
int quavel_sound_set_input_channel(int side, int channel);   // side 0 left, 1 right; -1 queries
int quavel_sound_set_output_channel(int side, int channel);  // side 0 left, 1 right; -1 queries
int quavel_sound_toggle_buffer_samples(int samples);         // -1 queries; -1 = system default
