// Payload sockets and their receive threads. Each thread owns one table entry:
// it creates and binds the socket, then receives for ever and hands every
// datagram to the dispatcher. Other threads read only the entries' family and
// descriptor, and only after quavel_socket_wait_ready().

#include "socket/transport.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/quavel.h"
#include "platform/platform.h"

quavel_socket_address quavel_socket_v4[QUAVEL_PORTS];
quavel_socket_address quavel_socket_v6[QUAVEL_PORTS];

namespace {

// A client takes the first free port at or above the requested one, so that
// several clients can run on one host.
constexpr int QUAVEL_CLIENT_BIND_ATTEMPTS = 128;

std::atomic<quavel_dispatch_fn> dispatcher{nullptr};

// Receive threads started, and those that have bound or given up.
std::mutex ready_mutex;
std::condition_variable ready_cond;
int threads_started = 0;
int threads_settled = 0;

void settle() {
  std::lock_guard<std::mutex> guard(ready_mutex);
  threads_settled++;
  ready_cond.notify_all();
}

void *receive_thread(void *arg) {
  quavel_socket_address &entry = *static_cast<quavel_socket_address *>(arg);

  quavel_raise_thread_priority();

  if (entry.socket(quavel_socket_buffer_size) < 0) {
    quavel_warn("Cannot allocate UDP socket for payload");
    settle();
    return nullptr;
  }

  const int attempts = quavel_max_peers == 0 ? QUAVEL_CLIENT_BIND_ATTEMPTS : 1;
  bool bound = false;
  for (int i = 0; i < attempts && !bound; i++) {
    bound = entry.bind() == 0;
    if (!bound) entry.incrementPort();
  }
  if (!bound) {
    quavel_warn("Cannot bind to IP port");
    settle();
    return nullptr;
  }
  // The port may have moved up while searching; keep the one actually bound.
  const quavel_socket_address local = entry;
  settle();

  // recvfrom overwrites the address with each sender's, so receive into a
  // private copy and leave the table entry as the bound local address.
  quavel_socket_address source = local;
  uint8_t buffer[QUAVEL_DGRAM_MAX];
  for (;;) {
    const ssize_t n = source.recvfrom(buffer, sizeof(buffer));
    if (n <= 0 || source.compare(local)) continue;
    // Readers may look past the datagram's end; they find zeros there.
    memset(buffer + n, 0, sizeof(buffer) - size_t(n));
    const quavel_dispatch_fn fn = dispatcher.load(std::memory_order_acquire);
    if (fn != nullptr) fn(source, buffer);
  }
  return nullptr;
}

void start_receive_thread(quavel_socket_address &entry) {
  {
    std::lock_guard<std::mutex> guard(ready_mutex);
    threads_started++;
  }
  pthread_t thread;
  const int ret = pthread_create(&thread, nullptr, receive_thread, &entry);
  QUAVEL_ASSERT(ret == 0);
  pthread_detach(thread);
}

}  // namespace

void quavel_set_dispatcher(quavel_dispatch_fn fn) { dispatcher.store(fn, std::memory_order_release); }

void quavel_socket_init(uint16_t port) {
  const int ports = (quavel_max_peers == 0 || quavel_no_multi_port) ? 1 : QUAVEL_PORTS;
  for (int k = 0; k < ports; k++) {
    const uint16_t p = static_cast<uint16_t>(port + k);
    quavel_socket_v4[k] = quavel_socket_address::make(AF_INET, p);
    start_receive_thread(quavel_socket_v4[k]);
    quavel_socket_v6[k] = quavel_socket_address::make(AF_INET6, p);
    start_receive_thread(quavel_socket_v6[k]);
  }
  // Entries without a socket still carry their family, and sends through them
  // do nothing.
  for (int k = ports; k < QUAVEL_PORTS; k++) {
    const uint16_t p = static_cast<uint16_t>(port + k);
    quavel_socket_v4[k] = quavel_socket_address::make(AF_INET, p);
    quavel_socket_v6[k] = quavel_socket_address::make(AF_INET6, p);
  }
}

void quavel_socket_wait_ready() {
  std::unique_lock<std::mutex> lock(ready_mutex);
  ready_cond.wait(lock, [] { return threads_settled == threads_started; });
}
