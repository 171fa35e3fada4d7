#pragma once
// A protocol-level client for tests and load generators: one UDP socket on the
// loopback address (IPv4 or IPv6) that talks to a server with the project's
// own packetizers and codec. No JACK, no GUI, no globals: several instances
// can live in one process. Not thread-safe; drive each instance from one thread.
//
// Typical session:
//   quavel_test_client c;
//   c.open(AF_INET, 31000);              // server base port on 127.0.0.1
//   c.set_tone(440, 0.25f);              // what this client plays
//   c.connect_to_server("bob");          // ping, configure, name, icon
//   quavel_test_client::run({&c}, 200);  // 200 paced 1 ms ticks
//   c.find(QUAVEL_TYPE_FADER_NAME_REPLY) ...
//
// Each tick() first drains what arrived (audio is decoded into received_left/
// received_right, accepted control messages are kept in `control`), then sends
// one datagram per millisecond elapsed since the last one (so the uplink runs
// at the real rate however ticks are called), each exactly as the client
// engine does: audio on two of every three datagrams, parity on the third,
// the reliable channel and acknowledgements added by the output packetizer,
// and a ping whenever the queue runs empty. `drop` loses chosen datagrams of
// the uplink; `delivered()` tells when the server has acknowledged everything.

#include <sys/socket.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "protocol/input_packetizer.h"
#include "protocol/output_packetizer.h"
#include "socket/socket_address.h"

class quavel_test_client {
 public:
  static constexpr int PORTS = 15;

  quavel_test_client();
  ~quavel_test_client();
  quavel_test_client(const quavel_test_client &) = delete;
  quavel_test_client &operator=(const quavel_test_client &) = delete;

  // Binds a socket on 127.0.0.1 or ::1 (any free port) and aims at the
  // server's base port (and the 14 above it for multi-port). False on failure.
  bool open(int family, uint16_t server_port);
  uint16_t local_port() const { return local_port_; }

  // The connect sequence: ping with password and flags (2 = ask for
  // multi-port), configure with the downlink type, name request, icon request.
  // Until it is called the client only listens.
  void connect_to_server(const QString &name, uint64_t password = 0, uint8_t downlink = 4,
                         bool multi_port = false, const QByteArray &icon = QByteArray("<svg/>"));
  // Appends any complete control message (header bytes 2..3 are filled in
  // when it is sent) to the reliable queue.
  void queue(const uint8_t *msg);
  void queue_chat(const QByteArray &utf8);
  void queue_bits(uint8_t first, const std::vector<uint8_t> &bits);
  // Bytes sent in the next data datagrams' MIDI messages, at most 16 per datagram.
  void queue_midi(const QByteArray &bytes);

  // Uplink audio: a sine on each channel (frequency 0 = silence), or any
  // generator called with the running sample number.
  void set_tone(double freq_left, float amp_left, double freq_right = -1, float amp_right = 0);
  void set_generator(std::function<void(uint64_t sample, float &left, float &right)> gen);
  uint8_t uplink = 4;  // audio type sent, 62 = silence messages

  // Uplink loss: called with each datagram's packet number; true = not sent.
  std::function<bool(uint8_t pkt_seq)> drop;
  // false: no ping is queued when the queue is empty (the link goes quiet).
  bool keep_alive = true;
  // false: decoded audio is counted but not kept (long load runs).
  bool keep_audio = true;
  // false: tick() sends nothing at all, as a client that went away.
  bool sending = true;
  // Extra ticks' worth of datagrams sent at once by the next sending tick:
  // gives the server's input buffer a head start, so that a loaded test
  // machine's scheduling delays do not run it dry.
  int lead = 24;

  void tick();
  // Runs the clients' ticks paced at 1 ms for `ticks` ticks (all of them in
  // each tick), or until done() returns true; returns whether done() did.
  static bool run(std::initializer_list<quavel_test_client *> clients, int ticks,
                  const std::function<bool()> &done = nullptr);
  static bool run(const std::vector<quavel_test_client *> &clients, int ticks,
                  const std::function<bool()> &done = nullptr);

  // What arrived.
  std::vector<float> received_left, received_right;  // decoded downlink audio in order
  uint64_t silence_messages = 0;  // QUAVEL_TYPE_AUDIO_SILENCE received (72 zeros appended each)
  uint64_t audio_messages = 0;
  uint8_t last_audio_type = 0;
  QList<QByteArray> control;  // accepted sequenced messages, in order
  QByteArray midi_in;         // MIDI bytes received
  uint64_t datagrams = 0;     // datagrams received
  // Raw arrivals: packet number, the server port index (source port - base)
  // and the kernel's receive time (CLOCK_REALTIME, ns).
  struct arrival {
    uint8_t pkt_seq;
    int port_index;
    int64_t time_ns;
  };
  std::vector<arrival> arrivals;
  bool multi_port_granted = false;
  uint64_t damaged() const { return input_->damaged; }
  uint64_t recovered() const { return input_->recovered; }

  // Control messages received of one type, oldest first.
  QList<QByteArray> find(uint8_t type) const;
  int count(uint8_t type) const { return int(find(type).size()); }
  // Text of a chat or lyrics reply (zero padding removed).
  static QString text_of(const QByteArray &msg);
  // The slot index named by the first name reply, or -1.
  int self_index() const;

  // True once every control message queued so far (keep-alive pings aside)
  // has been acknowledged by the server.
  bool delivered() const;

  quavel_output_packetizer &output() { return *output_; }
  void clear_received();

 private:
  void receive_all();
  void send_step();
  void handle_datagram(const uint8_t *dgram);

  int fd_ = -1;
  int family_ = AF_INET;
  uint16_t local_port_ = 0;
  uint16_t server_port_ = 0;
  quavel_socket_address server_[PORTS];
  std::unique_ptr<quavel_output_packetizer> output_;
  std::unique_ptr<quavel_input_packetizer> input_;
  std::function<void(uint64_t, float &, float &)> gen_;
  uint64_t sample_ = 0;
  std::vector<float> out_left_, out_right_;  // uplink samples waiting for a datagram
  QByteArray midi_out_;
  int idle_ticks_ = 0;
  bool started_ = false;  // nothing is sent before the connect sequence
  int64_t next_send_ns_ = 0;
};
