#pragma once
// One participant slot of the server. The slots are built once on the main
// thread, in index order, and live until the process ends; a slot's index names
// its participant in every message. Threads that touch a slot: the receive
// threads (routing and admission), the tick and its workers (drain, mix, send)
// and the main thread (watchdog and time-out slots). Every member below `lock`
// is guarded by it.
//
// Lock rule across slots: outside admission no thread ever holds two slot
// locks. Paths that reach other slots (broadcasts, fader targets, the name and
// icon lists, level reports) take one slot lock at a time, and the tick's drain
// releases its own slot while it does so. Admission holds the new slot while it
// reads the others, but only under `quavel_admission_mutex`, which no one takes
// while holding a slot lock; so at most one thread at a time can wait for a
// second slot lock, and no wait cycle can form.

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audiobuffer/audio_buffer.h"
#include "core/quavel.h"
#include "protocol/input_packetizer.h"
#include "protocol/output_packetizer.h"
#include "socket/socket_address.h"
#include "socket/transport.h"

#define QUAVEL_SLOT_SAMPLES 64        // room per channel in a slot's tick buffers (48 used)
#define QUAVEL_SLOT_JITTER 768        // jitter setting of a freshly built slot, samples
#define QUAVEL_LEVEL_BLOCK 32         // slots per level report and per mixer-state block
#define QUAVEL_WELCOME_LINE_MAX 128   // characters per welcome-file line
#define QUAVEL_CHAT_LINE_MAX 164      // characters of a relayed chat line, prefix included
#define QUAVEL_MULTI_PORT_DELAY 1000  // datagrams still sent on port 0 after a grant
#define QUAVEL_FORMAT_NONE 62         // downlink code that means no audio

class quavel_server_peer : public QObject {
  Q_OBJECT
 public:
  QMutex lock;
  quavel_socket_address address[QUAVEL_PORTS];  // entry k sends through server port k
  quavel_input_packetizer input_pkt;
  quavel_output_packetizer output_pkt;
  quavel_midi_ring midi_ring;        // received from this client, drained by the tick
  quavel_audio_buffer in_audio[2];   // left, right: from this client
  quavel_audio_buffer out_audio[2];  // left, right: personal mix waiting to be sent
  float in_level[2];                 // peak since the last level report, <= 1
  alignas(16) float input_samples[2][QUAVEL_SLOT_SAMPLES];
  alignas(16) float output_samples[2][QUAVEL_SLOT_SAMPLES];
  QString name;
  QByteArray icon;
  uint8_t mix_bits[QUAVEL_PEERS_MAX];  // this listener's setting per source slot
  bool multi_port;
  int32_t multi_port_delay;
  float gain;
  float pan;
  QByteArray eq_text;     // master equalizer text, empty = none
  float out_peak;         // output limiter state
  uint8_t output_format;  // downlink audio type; outside 1..8 = silence
  bool active;
  bool mixer_access;

  // Bookkeeping of this implementation, guarded by `lock` as well.
  uint32_t slot_index;
  // Incremented by every reset: a drain that let go of the lock checks it to
  // learn whether the slot changed hands meanwhile.
  uint32_t generation;
  // One bit per source whose mix_bits entry is non-zero, so a listener who
  // changed nothing costs one copy of the total.
  uint64_t bits_map[QUAVEL_PEERS_MAX / 64];
  // This client has been sent its own name or icon reply, so it can no
  // longer mistake someone else's for its own.
  bool introduced;
  // Not guarded by `lock`: `active` as the tick's receive phase saw it,
  // written there by the worker that owns the slot and read by every worker
  // in the mix and send phases, which the phase barrier orders after it.
  bool tick_active;

  explicit quavel_server_peer(uint32_t index);
  ~quavel_server_peer() override;

  void reset();                                     // lock held (except in the constructor)
  void set_mix_bit(uint32_t source, uint8_t bits);  // lock held
  // Receive step of the tick: drains the input packetizer, handles every
  // message, takes 48 samples per channel into input_samples and counts the
  // fill state into fill[3] (low, ok, high). Lock held on entry and on return;
  // released in between while other slots are reached.
  void audio_export(uint32_t fill[3]);
  // Queues a copy of msg (a complete message) here. Lock held.
  void queue_copy(const uint8_t *msg);

 public slots:
  void handle_pending_watchdog();
  void handle_pending_timeout();

 private:
  // Returns false when the slot changed hands while its lock was released.
  bool receive_sequenced(const uint8_t *msg);
  bool relock(uint32_t gen);
  bool handle_fader_values(const uint8_t *msg, uint8_t reply_type, uint8_t local_type, bool is_gain);
  bool handle_eq(const uint8_t *msg);
  bool handle_name_or_icon(const uint8_t *msg, bool is_icon);
  bool handle_text(const uint8_t *msg, bool is_chat);
};

extern quavel_server_peer *server_peers;
// Per slot: a hash of entry 0's remote address while the slot is occupied,
// else 0. Written under the slot's lock, read without it: routing skips the
// slots that cannot match, and the tick skips free slots, touching one small
// array instead of a cache line in every half-megabyte slot.
extern std::atomic<uint64_t> quavel_route_keys[QUAVEL_PEERS_MAX];
extern QMutex quavel_admission_mutex;

// Queues a copy of msg to every occupied slot in index order except `except`
// (-1 = none), skipping slots that already have a message of its type queued
// when skip_if_queued is set. The caller holds no slot lock.
void broadcast(const uint8_t *msg, int except, bool skip_if_queued);

// A name or icon reply for the occupied slots other than `except` that have
// already been sent their own; the others receive every name and icon in the
// list that follows their own reply. The caller holds no slot lock.
void broadcast_introduction(const uint8_t *msg, uint32_t except);

// Admission of a datagram from an address that no occupied slot owns; called
// by the dispatcher on a receive thread holding no slot lock.
void quavel_server_admit(const quavel_socket_address &source, const uint8_t *datagram);

// The dispatcher installed into the transport in server mode.
void quavel_server_dispatch(const quavel_socket_address &source, const uint8_t *buffer);

// Gain-step factor c for a mix-bits byte: floor(2^((g + 16) / 2)) with g the
// signed step in bits 3..7; 256 is unity.
int32_t quavel_gain_step_factor(uint8_t bits);

// Tick-side state sized at init (one entry per worker).
void quavel_server_tick_init();
