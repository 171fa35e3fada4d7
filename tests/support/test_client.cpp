/*
 * Plays a complete client over one loopback UDP socket, driven by calls to tick(). A tick drains
 * the socket into the input packetizer, passes each datagram that comes out to handle_datagram(),
 * and then lets send_step() build as many uplink datagrams as the clock asks for.
 * connect_to_server() and the queue functions only put messages in line; nothing leaves before a
 * tick sends it. Both directions share the output packetizer, which is also handed to the link
 * code on receipt and carries the replies. Without a socket from open(), a tick does nothing.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "protocol/codec.h"
#include "protocol/link.h"
#include "protocol/protocol.h"

namespace {

// Without a datagram delivered for this many ticks while others wait, the
// missing one is given up (silence), as a real client does once its buffer
// runs dry.
constexpr int GIVE_UP_TICKS = 100;
// Uplink samples held back at the start so that every data datagram finds 72.
constexpr size_t UPLINK_PREFILL = 48;
constexpr int64_t TICK_NS = 1000000;
// Datagrams sent at once to make up for a late tick; beyond this the clock is
// taken as it stands.
constexpr int CATCH_UP_MAX = 50;

// Copies just the message's own length into a heap node, so callers can pass a stack buffer and
// reuse it for the next message.
quavel_message_node *node_of(const uint8_t *msg) {
  quavel_message_node *node = new quavel_message_node;
  memcpy(node->data, msg, quavel_msg_bytes(msg));
  return node;
}

}  // namespace

quavel_test_client::quavel_test_client()
    : output_(new quavel_output_packetizer), input_(new quavel_input_packetizer) {
  input_->reset();
  // With 48 samples made per step and 72 taken per data datagram, a cycle of data, data, parity
  // goes 48+48-72=24, 24+48-72=0, 0+48=48, back where it began. Without the prefill the first
  // datagram would find only 48.
  out_left_.assign(UPLINK_PREFILL, 0.0f);
  out_right_.assign(UPLINK_PREFILL, 0.0f);
}

quavel_test_client::~quavel_test_client() {
  if (fd_ >= 0) ::close(fd_);
}

bool quavel_test_client::open(int family, uint16_t server_port) {
  family_ = family;
  server_port_ = server_port;
  fd_ = ::socket(family, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  int size = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  int on = 1;
  // Has the kernel attach a receive time to each datagram, which receive_all() reads from the
  // control data.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  for (int k = 0; k < PORTS; k++) {
    quavel_socket_address &a = server_[k];
    memset(&a.addr, 0, sizeof(a.addr));
    a.fd = fd_;
    if (family == AF_INET) {
      a.addr.v4.sin_family = AF_INET;
      a.addr.v4.sin_port = htons(uint16_t(server_port + k));
      a.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      a.addr.v6.sin6_family = AF_INET6;
      a.addr.v6.sin6_port = htons(uint16_t(server_port + k));
      a.addr.v6.sin6_addr = in6addr_loopback;
    }
  }
  // The copy keeps the family and loopback address; only the port is set to 0, so that the kernel
  // picks a free one. getsockname() then tells which.
  quavel_socket_address local = server_[0];
  if (family == AF_INET6) {
    int one = 1;
    // Has to come before bind(), since the option cannot be changed on a bound socket.
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    local.addr.v6.sin6_port = 0;
  } else {
    local.addr.v4.sin_port = 0;
  }
  if (::bind(fd_, &local.addr.sa, local.length()) != 0) return false;
  socklen_t len = sizeof(local.addr);
  getsockname(fd_, &local.addr.sa, &len);
  local_port_ = local.port();
  return true;
}

void quavel_test_client::queue(const uint8_t *msg) { output_->queue.append(node_of(msg)); }

void quavel_test_client::connect_to_server(const QString &name, uint64_t password, uint8_t downlink,
                                           bool multi_port, const QByteArray &icon) {
  started_ = true;
  uint8_t msg[QUAVEL_MSG_AREA];
  quavel_make_ping(msg, password, multi_port ? 2 : 0);
  queue(msg);
  // Byte 0 is the length in 4-byte words with the header included, so 2 means these 8 bytes. The
  // downlink type is the first byte after the header.
  const uint8_t configure[8] = {2, QUAVEL_TYPE_CONFIGURE_REQUEST, 0, 0, downlink, 0, 0, 0};
  queue(configure);
  const QByteArray utf8 = name.toUtf8();
  setRawData(msg, QUAVEL_TYPE_NAME_REQUEST, reinterpret_cast<const uint8_t *>(utf8.constData()),
             size_t(utf8.size()), 0);
  queue(msg);
  setRawData(msg, QUAVEL_TYPE_ICON_REQUEST, reinterpret_cast<const uint8_t *>(icon.constData()),
             size_t(icon.size()), 0x20);
  queue(msg);
}

void quavel_test_client::queue_chat(const QByteArray &utf8) {
  uint8_t msg[QUAVEL_MSG_AREA];
  setRawData(msg, QUAVEL_TYPE_CHAT_REQUEST, reinterpret_cast<const uint8_t *>(utf8.constData()),
             size_t(utf8.size()), 0);
  queue(msg);
}

void quavel_test_client::queue_bits(uint8_t first, const std::vector<uint8_t> &bits) {
  uint8_t msg[QUAVEL_MSG_AREA];
  setFaderData(msg, QUAVEL_TYPE_FADER_BITS_REQUEST, 0, first, bits.data(), bits.size());
  queue(msg);
}

// MIDI bypasses the reliable queue: the bytes wait here until send_step() cuts them into chunks,
// and delivered() takes no account of them.
void quavel_test_client::queue_midi(const QByteArray &bytes) { midi_out_ += bytes; }

void quavel_test_client::set_tone(double freq_left, float amp_left, double freq_right, float amp_right) {
  // A negative right frequency copies the left channel, amplitude included.
  if (freq_right < 0) {
    freq_right = freq_left;
    amp_right = amp_left;
  }
  // The phase comes from the running sample number alone, so the generator keeps no state. A
  // frequency of 0 gives a constant level equal to the amplitude: set_tone(0, 0.25f) holds both
  // channels at 0.25, and only amplitude 0 is silent.
  gen_ = [=](uint64_t n, float &l, float &r) {
    const double t = double(n) / 48000.0;
    l = freq_left > 0 ? amp_left * float(std::sin(2 * M_PI * freq_left * t)) : amp_left;
    r = freq_right > 0 ? amp_right * float(std::sin(2 * M_PI * freq_right * t)) : amp_right;
  };
}

void quavel_test_client::set_generator(std::function<void(uint64_t, float &, float &)> gen) {
  gen_ = std::move(gen);
}

QList<QByteArray> quavel_test_client::find(uint8_t type) const {
  QList<QByteArray> out;
  for (const QByteArray &m : control) {
    if (uint8_t(m[1]) == type) out.append(m);
  }
  return out;
}

// Skips the 4-byte header and cuts at the first zero byte, because messages are padded to whole
// words. Without a zero byte the whole payload is the text.
QString quavel_test_client::text_of(const QByteArray &msg) {
  QByteArray payload = msg.mid(4);
  const int nul = int(payload.indexOf('\0'));
  if (nul >= 0) payload.truncate(nul);
  return QString::fromUtf8(payload);
}

// Relies on the first name reply still being in `control`; after clear_received() it gives -1
// until another one arrives.
int quavel_test_client::self_index() const {
  const QList<QByteArray> names = find(QUAVEL_TYPE_FADER_NAME_REPLY);
  return names.isEmpty() ? -1 : uint8_t(names.first()[5]);
}

// Checks both the message in flight and those still waiting. Pings are passed over because
// send_step() adds one whenever the queue is empty, which would otherwise keep this false nearly
// all the time.
bool quavel_test_client::delivered() const {
  if (output_->pending && output_->pending->type() != QUAVEL_TYPE_PING_REQUEST) return false;
  for (quavel_message_node *n = output_->queue.first; n; n = n->next) {
    if (n->type() != QUAVEL_TYPE_PING_REQUEST) return false;
  }
  return true;
}

// Resets only what was recorded. The link state, the multi-port grant and last_audio_type stay, so
// the session carries on.
void quavel_test_client::clear_received() {
  received_left.clear();
  received_right.clear();
  control.clear();
  silence_messages = audio_messages = datagrams = 0;
  arrivals.clear();
  midi_in.clear();
}

void quavel_test_client::receive_all() {
  uint8_t buffer[2048];
  for (;;) {
    sockaddr_storage src;
    iovec iov = {buffer, sizeof(buffer)};
    alignas(cmsghdr) uint8_t control_buf[128];
    msghdr mh{};
    mh.msg_name = &src;
    mh.msg_namelen = sizeof(src);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control_buf;
    mh.msg_controllen = sizeof(control_buf);
    // Never blocks: the loop ends when the socket has nothing more to give. A zero-length datagram
    // ends it too, leaving the rest for the next tick.
    const ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n <= 0) return;
    int64_t when = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        when = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      }
    }
    // The buffer is reused, so the tail is cleared to keep bytes of an earlier, longer datagram
    // from being read as part of this one.
    memset(buffer + n, 0, sizeof(buffer) - size_t(n));
    const uint16_t port = src.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&src)->sin_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in6 *>(&src)->sin6_port);
    // Recorded before the input packetizer sees the datagram, so the list shows network order.
    // Source port 31003 with base 31000 gives index 3; the time stays 0 if the kernel supplied
    // none.
    arrivals.push_back({buffer[0], int(port) - int(server_port_), when});
    datagrams++;
    input_->store(buffer);
  }
}

// The first callback takes the stream messages (audio, silence, MIDI), the second the sequenced
// ones, which are all kept in `control` before two types get extra handling.
void quavel_test_client::handle_datagram(const uint8_t *dgram) {
  quavel_link_receive(
      *output_, dgram,
      [this](const uint8_t *msg) {
        const uint8_t type = msg[1];
        if (type >= 1 && type <= 8) {
          float l[QUAVEL_MAX_PKT], r[QUAVEL_MAX_PKT];
          const size_t n = quavel_get_audio(msg, l, r);
          // Mono types fill the right channel from the left, so both vectors grow by the same
          // amount.
          const float *rr = quavel_audio_is_mono(type) ? l : r;
          if (keep_audio) {
            received_left.insert(received_left.end(), l, l + n);
            received_right.insert(received_right.end(), rr, rr + n);
          }
          audio_messages++;
          last_audio_type = type;
        } else if (type == QUAVEL_TYPE_AUDIO_SILENCE) {
          if (keep_audio) {
            // Byte 2 holds the number of silent samples, and as many zeros keep the received
            // stream in step with time.
            received_left.insert(received_left.end(), msg[2], 0.0f);
            received_right.insert(received_right.end(), msg[2], 0.0f);
          }
          silence_messages++;
          last_audio_type = type;
        } else if (type == QUAVEL_TYPE_MIDI_PACKET && msg[0] >= 2) {
          // The low two bits of byte 2 count the padding. Five MIDI bytes travel in a 12-byte
          // message with 3 of padding: 12 - 4 - 3 = 5.
          midi_in.append(reinterpret_cast<const char *>(msg + 4),
                         qsizetype(quavel_msg_bytes(msg) - 4 - (msg[2] & 3)));
        }
      },
      [this](const uint8_t *msg) {
        control.append(QByteArray(reinterpret_cast<const char *>(msg), qsizetype(quavel_msg_bytes(msg))));
        const uint8_t type = msg[1];
        // Five words are 20 bytes, so the length check makes sure that byte 16 belongs to the
        // message.
        if (type == QUAVEL_TYPE_PING_REPLY && msg[0] >= 5 && (msg[16] & 2)) {
          multi_port_granted = true;
        } else if (type == QUAVEL_TYPE_PORT_ORDER_REQUEST) {
          uint8_t order[15];
          // An order that getPortOrder() rejects is neither used nor answered. An accepted one
          // steers the port choice in send_step(), and the reply goes through the reliable queue.
          if (getPortOrder(msg, order)) {
            memcpy(output_->port_order, order, sizeof(order));
            const uint8_t reply[4] = {1, QUAVEL_TYPE_PORT_ORDER_REPLY, 0, 0};
            queue(reply);
          }
        }
      });
}

void quavel_test_client::tick() {
  if (fd_ < 0) return;
  receive_all();
  bool delivered = false;
  for (;;) {
    // From the 101st tick in a row without a delivery, the packetizer is told to give up on the
    // missing datagram. Any delivery sets the count back to 0.
    const uint8_t *d = input_->get(idle_ticks_ > GIVE_UP_TICKS);
    if (!d) break;
    delivered = true;
    handle_datagram(d);
  }
  idle_ticks_ = delivered ? 0 : idle_ticks_ + 1;
  if (!sending || !started_) return;
  // The head start is spent once, since lead counts down to 0; setting it again causes another
  // burst.
  for (; lead > 0; lead--) send_step();
  // One datagram per elapsed millisecond of the monotonic clock, however the
  // ticks are called: the uplink keeps the server's pace even across the
  // pauses a test makes between runs.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (next_send_ns_ == 0) next_send_ns_ = now;
  // If a tick comes 3.4 ms after the due time, 4 datagrams go out and the next is due 4 ms after
  // the old time. After a 200 ms pause only 50 go out, and the line below the loop drops the
  // remaining backlog.
  for (int n = 0; next_send_ns_ <= now && n < CATCH_UP_MAX; n++) {
    send_step();
    next_send_ns_ += TICK_NS;
  }
  if (next_send_ns_ <= now) next_send_ns_ = now + TICK_NS;  // after a long pause, start afresh
}

void quavel_test_client::send_step() {
  if (keep_alive && output_->queue.empty()) {
    uint8_t ping[QUAVEL_MSG_AREA];
    quavel_make_ping(ping, 0, 0);
    queue(ping);
  }
  // Samples are made on every step, parity included, so the generator advances with datagrams and
  // not with wall time. Catching up after a late tick leaves no gap in the tone.
  for (int i = 0; i < QUAVEL_SAMPLES_PER_TICK; i++) {
    float l = 0, r = 0;
    if (gen_) gen_(sample_, l, r);
    sample_++;
    out_left_.push_back(l);
    out_right_.push_back(r);
  }
  uint8_t msg[QUAVEL_MSG_AREA];
  if (output_->pkt_seq % 3 != 2) {
    if (!midi_out_.isEmpty()) {
      const QByteArray chunk = midi_out_.left(QUAVEL_MIDI_PER_DGRAM);
      midi_out_.remove(0, chunk.size());
      // Rounds up to whole words: 5 bytes need 2 words, so byte 0 is 3 and byte 2 records 3 bytes
      // of padding, zeroed by the memset.
      const size_t words = (size_t(chunk.size()) + 3) / 4;
      memset(msg, 0, 4 + words * 4);
      msg[0] = uint8_t(1 + words);
      msg[1] = QUAVEL_TYPE_MIDI_PACKET;
      msg[2] = uint8_t(words * 4 - size_t(chunk.size()));
      memcpy(msg + 4, chunk.constData(), size_t(chunk.size()));
      output_->append(msg, 4 + words * 4);
    }
    size_t n = quavel_put_audio(msg, uplink, out_left_.data(), out_right_.data(), QUAVEL_SAMPLES_PER_PKT);
    // When the codec writes nothing for this uplink type, a silence message of the same duration
    // takes its place. The samples are removed either way, so the buffers do not grow.
    if (n == 0) {
      const uint8_t silence[4] = {1, QUAVEL_TYPE_AUDIO_SILENCE, QUAVEL_SAMPLES_PER_PKT, 0};
      memcpy(msg, silence, sizeof(silence));
      n = sizeof(silence);
    }
    output_->append(msg, n);
    out_left_.erase(out_left_.begin(), out_left_.begin() + QUAVEL_SAMPLES_PER_PKT);
    out_right_.erase(out_right_.begin(), out_right_.begin() + QUAVEL_SAMPLES_PER_PKT);
  }
  // The base port is used until multi-port is granted. After that the packet number walks through
  // the server's port order, and the outer remainder keeps the index inside server_.
  quavel_socket_address to =
      server_[multi_port_granted ? output_->port_order[output_->pkt_seq % PORTS] % PORTS : 0];
  if (drop && drop(output_->pkt_seq)) to.fd = -1;  // the packetizer does everything but transmit
  output_->send(to);
}

bool quavel_test_client::run(std::initializer_list<quavel_test_client *> clients, int ticks,
                             const std::function<bool()> &done) {
  return run(std::vector<quavel_test_client *>(clients), ticks, done);
}

// Sleeps to absolute deadlines, so time spent in ticks does not add up to drift; after a slow tick
// the next ones follow without sleep until the pace is regained. done() is asked after all clients
// have ticked, and without it the result is false.
bool quavel_test_client::run(const std::vector<quavel_test_client *> &clients, int ticks,
                             const std::function<bool()> &done) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (int t = 0; t < ticks; t++) {
    for (quavel_test_client *c : clients) c->tick();
    if (done && done()) return true;
    deadline.tv_nsec += 1000000;
    // clock_nanosleep() rejects a nanosecond field of a full second or more, hence the carry.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_nsec -= 1000000000;
      deadline.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
  }
  return false;
}
