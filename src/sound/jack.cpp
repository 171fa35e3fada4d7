/*
 * Runs the client's audio and MIDI through JACK. Init opens the client, sets the callbacks, checks
 * the sample rate and registers the ports before it activates, so the process callback finds valid
 * handles from its first period. Each period the callback copies the inputs to the outputs, queues
 * incoming MIDI, lets the client peer work on the output buffers and then writes the peer's MIDI
 * events. The main thread and the callback share the port handles and the closing flag, which
 * makes the order of steps in uninit matter. The remaining functions describe one fixed device.
 */
#include "sound/jack.h"

#include <jack/midiport.h>
#include <unistd.h>

#include <QMutexLocker>
#include <cstring>

#include "core/quavel.h"
#include "peer/client_peer.h"

namespace {

// Indexes into sound_ports and port_table; the order here must match the rows of the table.
enum { PORT_IN_1, PORT_IN_2, PORT_OUT_1, PORT_OUT_2, PORT_IN_MIDI, PORT_OUT_MIDI };

// The flags give the direction as seen by this client: an input port is one the callback reads
// from.
struct port_spec {
  const char *name;
  const char *type;
  unsigned long flags;
};

// Registration, disconnection and unregistration all follow this order.
const port_spec port_table[QUAVEL_SOUND_PORTS] = {
    {"input_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput},
    {"input_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput},
    {"output_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput},
    {"output_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput},
    {"input_midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput},
    {"output_midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput},
};

// Doubles as the open state: non-null from a successful open until close_client().
jack_client_t *sound_client = nullptr;
jack_port_t *sound_ports[QUAVEL_SOUND_PORTS];
// Written once by the main thread; the 100 ms pause in uninit is what orders it
// against the callback, so a plain volatile byte is enough.
volatile bool sound_closing = false;

// Nothing needs resizing, because the callback sizes its work from the nframes it is given each
// period.
int buffer_size_changed(jack_nframes_t, void *) { return 0; }
void server_shutdown(void *) {}

// Closing the client also releases its ports, so the handles are cleared with it. The failure
// paths of init can call this with only some ports registered.
void close_client() {
  jack_client_close(sound_client);
  sound_client = nullptr;
  std::memset(sound_ports, 0, sizeof(sound_ports));
}

}  // namespace

bool quavel_sound_init(const char *client_name, bool auto_connect) {
  // An earlier uninit leaves the flag set; without this reset a reopened client would stay silent.
  sound_closing = false;
  jack_status_t status;
  // JackNoStartServer makes the open fail when no server is running instead of launching one.
  sound_client = jack_client_open(client_name, JackNoStartServer, &status);
  if (sound_client == nullptr) return true;

  // JACK wants its callbacks installed before the client is activated.
  jack_set_process_callback(sound_client, quavel_sound_process, nullptr);
  jack_set_buffer_size_callback(sound_client, buffer_size_changed, nullptr);
  jack_on_shutdown(sound_client, server_shutdown, nullptr);

  if (jack_get_sample_rate(sound_client) != QUAVEL_SAMPLE_RATE) {
    close_client();
    return true;
  }

  // One missing port is enough to give up, but the loop runs on; close_client() then drops those
  // that were registered.
  bool registered = true;
  for (int i = 0; i < QUAVEL_SOUND_PORTS; i++) {
    sound_ports[i] =
        jack_port_register(sound_client, port_table[i].name, port_table[i].type, port_table[i].flags, 0);
    if (sound_ports[i] == nullptr) registered = false;
  }
  if (!registered || jack_activate(sound_client) != 0) {
    close_client();
    return true;
  }

  // From here on failures are tolerated: the client is active, and missing physical ports only
  // leave it unconnected.
  if (!auto_connect) return false;

  // Physical capture ports are outputs from JACK's point of view.
  const char **capture =
      jack_get_ports(sound_client, nullptr, nullptr, JackPortIsOutput | JackPortIsPhysical);
  if (capture != nullptr) {
    jack_connect(sound_client, capture[0], jack_port_name(sound_ports[PORT_IN_1]));
    // With a single capture port both inputs are fed from it, so a mono microphone reaches left
    // and right.
    jack_connect(sound_client, capture[1] != nullptr ? capture[1] : capture[0],
                 jack_port_name(sound_ports[PORT_IN_2]));
    jack_free(capture);
  }
  const char **playback =
      jack_get_ports(sound_client, nullptr, nullptr, JackPortIsInput | JackPortIsPhysical);
  if (playback == nullptr) return false;
  jack_connect(sound_client, jack_port_name(sound_ports[PORT_OUT_1]), playback[0]);
  // A lone playback port gets the left output only.
  if (playback[1] != nullptr)
    jack_connect(sound_client, jack_port_name(sound_ports[PORT_OUT_2]), playback[1]);
  jack_free(playback);
  return false;
}

void quavel_sound_uninit() {
  if (sound_client == nullptr) return;
  sound_closing = true;
  usleep(100000);  // let the running period finish; the next ones are silent
  // The callback still runs during the disconnects, writing silence. Unregistering has to wait
  // until after jack_deactivate(), since the callback uses these handles every period.
  for (int i = 0; i < QUAVEL_SOUND_PORTS; i++) jack_port_disconnect(sound_client, sound_ports[i]);
  jack_deactivate(sound_client);
  for (int i = 0; i < QUAVEL_SOUND_PORTS; i++) jack_port_unregister(sound_client, sound_ports[i]);
  close_client();
}

bool quavel_sound_is_open() { return sound_client != nullptr; }

int quavel_sound_process(jack_nframes_t nframes, void *) {
  // Port buffers are valid for the current period only, so they are fetched anew each time and
  // never kept.
  float *in_1 = static_cast<float *>(jack_port_get_buffer(sound_ports[PORT_IN_1], nframes));
  float *in_2 = static_cast<float *>(jack_port_get_buffer(sound_ports[PORT_IN_2], nframes));
  float *out_1 = static_cast<float *>(jack_port_get_buffer(sound_ports[PORT_OUT_1], nframes));
  float *out_2 = static_cast<float *>(jack_port_get_buffer(sound_ports[PORT_OUT_2], nframes));
  void *midi_in = jack_port_get_buffer(sound_ports[PORT_IN_MIDI], nframes);
  void *midi_out = jack_port_get_buffer(sound_ports[PORT_OUT_MIDI], nframes);
  // Must come before any event is reserved, and before the early return, so that a silent period
  // also sends no MIDI.
  jack_midi_clear_buffer(midi_out);

  quavel_client_peer *peer = quavel_client;
  if (sound_closing || peer == nullptr) {
    std::memset(out_1, 0, sizeof(float) * nframes);
    std::memset(out_2, 0, sizeof(float) * nframes);
    return 0;
  }

  // The peer works in place: audio_process() receives the output buffers already holding this
  // period's input.
  std::memcpy(out_1, in_1, sizeof(float) * nframes);
  std::memcpy(out_2, in_2, sizeof(float) * nframes);

  // Event time stamps are ignored: the tick sends the bytes within a millisecond anyway.
  const jack_nframes_t events = jack_midi_get_event_count(midi_in);
  for (jack_nframes_t i = 0; i < events; i++) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, midi_in, i) != 0) continue;
    // Taken per event, so the lock is held only for the connection check and one put.
    QMutexLocker locker(&peer->lock);
    if (peer->connected() && quavel_midi_rings != nullptr) quavel_midi_rings[0].put(event.buffer, event.size);
  }

  peer->audio_process(out_1, out_2, nframes);

  // k serves as both event counter and frame offset, so the third message lands on frame 2. This
  // keeps the offsets in the ascending order JACK demands. A null slot, for a full buffer or an
  // offset beyond the period, ends the loop.
  for (jack_nframes_t k = 0;; k++) {
    uint8_t message[4] = {0, 0, 0, 0};
    const int n = peer->midi_next_event(message);
    if (n < 1) break;
    jack_midi_data_t *slot = jack_midi_event_reserve(midi_out, k, size_t(n));
    if (slot == nullptr) break;
    std::memcpy(slot, message, size_t(n));
  }
  return 0;
}

void quavel_sound_rescan() {}
int quavel_sound_max_devices() { return 1; }
const char *quavel_sound_get_device_name(int) { return "JACK"; }
bool quavel_sound_is_input_device(int) { return true; }
bool quavel_sound_is_output_device(int) { return true; }
// The only device has index 0, so a query and a selection give the same answer.
int quavel_sound_set_input_device(int) { return 0; }
int quavel_sound_set_output_device(int) { return 0; }
const char *quavel_sound_get_input_status() { return "Default audio input device"; }
const char *quavel_sound_get_output_status() { return "Default audio output device"; }
int quavel_sound_max_input_channel() { return 2; }
int quavel_sound_max_output_channel() { return 2; }
// Channels are fixed to the sides: left (0) reports channel 0 and right (1) reports channel 1,
// whatever was asked for.
int quavel_sound_set_input_channel(int side, int) { return side; }
int quavel_sound_set_output_channel(int side, int) { return side; }
// The period belongs to the JACK server, so a requested size is ignored and the answer stays at
// system default.
int quavel_sound_toggle_buffer_samples(int) { return -1; }
