#pragma once
// The client's one link to its server. tick() runs every millisecond on the tick
// thread, audio_process() and midi_next_event() on the JACK thread, the slots and
// the panels' operations on the main thread. Every member is guarded by `lock`;
// signals are emitted with it held and delivered queued to the main thread,
// where pointer payloads become the receiver's to delete.

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "audiobuffer/audio_buffer.h"
#include "core/quavel.h"
#include "filter/filter.h"
#include "protocol/input_packetizer.h"
#include "protocol/output_packetizer.h"
#include "socket/transport.h"

class quavel_recorder;

struct quavel_sound_effect {
  int32_t pos = 0;  // == len: not playing
  int32_t len = 0;
  float volume = 0;
  float *samples = nullptr;  // mono, 48 kHz; loaded once at construction
};

class quavel_client_peer : public QObject {
  Q_OBJECT
 public:
  QMutex lock;
  quavel_socket_address address[QUAVEL_PORTS];  // entry 0 with a socket = connected
  quavel_input_packetizer input_pkt;
  quavel_output_packetizer output_pkt;
  struct {
    uint8_t state;      // 0..6
    uint8_t packet[4];  // code index, then up to three MIDI bytes; packet[1] is the running status
    uint8_t realtime[4];
  } midi_parse;
  quavel_midi_ring midi_ring;          // MIDI bytes from the server, for JACK
  quavel_audio_buffer in_audio[2];     // server's mix on its way to the speakers
  quavel_audio_buffer out_audio[2];    // uplink audio waiting to be packetized
  quavel_audio_buffer local_audio[2];  // sound card input on its way to the tick
  float input_level[2];
  quavel_filter local_eq;          // on the local monitor
  quavel_filter master_eq;         // on the uplink; set by the server
  quavel_sound_effect effects[2];  // 0 new message, 1 new user
  float balance[2];                // local share, remote share
  float local_pan;
  float master_gain;
  float master_pan;
  float uplink_peak;
  float out_peak;
  float speaker_peak;
  uint8_t noteoff_echo[3];
  bool noteoff_pending;
  int32_t self_index;
  uint8_t local_bits;   // bit 0 mute own input, bit 1 mute server mix, bit 2 invert monitor
  uint8_t send_format;  // uplink audio type 1..8, anything else = silence
  bool multi_port;

  // The recording panel's engine; its taps run inside audio_process. Set under lock.
  quavel_recorder *recorder = nullptr;
  // Where received chat and lyrics lines go (the chat and lyrics panels). Main thread.
  std::function<void(const QString &)> chat_sink;
  std::function<void(const QString &)> lyrics_sink;

  quavel_client_peer();
  ~quavel_client_peer() override;

  bool connected() const { return address[0].fd >= 0; }
  void reset();  // lock held
  void tick();   // tick thread; takes lock

  // Mixer requests: only the newest waiting request of a type is kept. Takes lock;
  // the node is freed when not connected or when it replaced a waiting one.
  void queue_message(quavel_message_node *node);
  // Plain append (chat, lyrics, configure, connect sequence). Takes lock.
  void append_message(quavel_message_node *node);
  // Same as append_message, for callers that already hold lock.
  void append_message_locked(quavel_message_node *node);
  // The connect sequence (lock held): fills the 15 addresses from `server` with
  // ports + 0..14, appends ping (password, multi-port flag), configure request
  // (downlink type code), name and icon requests, and sets send_format.
  void connect_locked(const quavel_socket_address &server, uint64_t password, bool multi_port,
                      uint8_t downlink_code, uint8_t uplink_code, const QByteArray &nickname_utf8,
                      const QByteArray &icon);
  // Disconnect (lock held): reset() and clear the outgoing MIDI ring.
  void disconnect_locked();
  // Starts a sound effect unless it is playing. Takes lock.
  void trigger_effect(int which, float volume);

  void audio_process(float *left, float *right, size_t n);  // JACK thread; takes lock
  int midi_next_event(uint8_t out[3]);                      // JACK thread; takes lock

  // One datagram delivered in order by the input packetizer (lock held): acks,
  // sequencing, then the unsequenced and reliable handlers. tick() calls it.
  void handle_datagram(const uint8_t *dgram);

 signals:
  void receivedChat(QString *text);
  void receivedLyrics(QString *text);
  void receivedFaderLevel(uint8_t mix, uint8_t index, float left, float right);
  void receivedFaderName(uint8_t mix, uint8_t index, QString *name);
  void receivedFaderIcon(uint8_t mix, uint8_t index, QByteArray *icon);
  void receivedFaderGain(uint8_t mix, uint8_t index, float gain);
  void receivedFaderPan(uint8_t mix, uint8_t index, float pan);
  void receivedFaderEQ(uint8_t mix, uint8_t index, QString *text);
  void receivedFaderDisconnect(uint8_t mix, uint8_t index);
  void receivedFaderSelf(uint8_t mix, uint8_t index);

 public slots:
  void handle_pending_watchdog();
  void handleChat(QString *text);
  void handleLyrics(QString *text);

 private:
  void receive_unsequenced(const uint8_t *msg);
  void receive_sequenced(const uint8_t *msg);
  void note_own_slot(uint8_t index);
  void queue_ping_locked();
  void process_connected(float *left, float *right, size_t n);
  void process_disconnected(float *left, float *right, size_t n);
  float next_effect_sample();
};

// The process's client peer (client mode only), published by start-up.
extern quavel_client_peer *quavel_client;

// Client-mode tick function for quavel_timer_init and dispatcher for the transport.
bool quavel_client_tick();
void quavel_client_dispatch(const quavel_socket_address &source, const uint8_t *buffer);
