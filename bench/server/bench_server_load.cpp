// Load generator: K emulated clients on loopback against a real
// `quavel --server --peers 256`, each sending 16-bit stereo at full rate and
// receiving its personal mix. Bounded in time. Reports the server process's
// CPU time per second (from /proc/<pid>/stat) and per client, and for the
// clients their received datagram rate, damaged (given up) datagrams and
// datagrams that arrived more than one tick late.
//
//   bench_server_load [K=256] [seconds=5] [generator threads=4] [server --ncpu=1]
//
// Lateness is taken from the kernel's receive timestamps: a datagram is late
// by the time it arrived after the earliest schedule the last 100 datagrams
// allow (one per millisecond), so the generator's own scheduling and the
// server's 1 us period trim do not count.

#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "test_client.h"

namespace {

constexpr uint16_t PORT = 32000;  // and the 14 above, loopback only
constexpr int WARMUP_TICKS = 2000;
constexpr int64_t TICK_NS = 1000000;
constexpr size_t LATE_WINDOW = 100;

double cpu_seconds(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the parenthesised command: state is field 3, utime 14, stime 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct client_result {
  double rate;
  uint64_t damaged;
  uint64_t late;
  double max_late_ms;
};

client_result judge(const quavel_test_client &c, size_t first, double seconds, uint64_t damaged_before) {
  client_result r{0, c.damaged() - damaged_before, 0, 0};
  const auto &a = c.arrivals;
  r.rate = double(a.size() - first) / seconds;
  // best[i]: the earliest time datagram i could have been due, from the
  // datagrams before it in the window.
  for (size_t i = first + 1; i < a.size(); i++) {
    int64_t due = a[i].time_ns;
    const size_t from = i >= first + LATE_WINDOW ? i - LATE_WINDOW : first;
    for (size_t k = from; k < i; k++) due = std::min(due, a[k].time_ns + int64_t(i - k) * TICK_NS);
    const double late_ms = double(a[i].time_ns - due) / 1e6;
    r.max_late_ms = std::max(r.max_late_ms, late_ms);
    if (late_ms > 1.0) r.late++;
  }
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const int clients_n = argc > 1 ? atoi(argv[1]) : 256;
  const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
  const int threads_n = argc > 3 ? atoi(argv[3]) : 4;
  const int ncpu = argc > 4 ? atoi(argv[4]) : 1;
  if (clients_n < 1 || clients_n > 256 || seconds <= 0 || seconds > 60 || threads_n < 1 || threads_n > 64) {
    fprintf(stderr, "usage: bench_server_load [clients 1..256] [seconds <= 60] [threads]\n");
    return 1;
  }

  quavel_server_process server;
  if (!server.start(PORT, 256, {"--ncpu", QString::number(ncpu)})) {
    fprintf(stderr, "server did not start\n");
    return 1;
  }
  const qint64 pid = server.process.processId();

  std::vector<std::unique_ptr<quavel_test_client>> clients;
  for (int i = 0; i < clients_n; i++) {
    auto c = std::make_unique<quavel_test_client>();
    if (!c->open(AF_INET, PORT)) {
      fprintf(stderr, "client socket failed\n");
      return 1;
    }
    c->keep_audio = false;
    c->lead = 24;
    c->set_tone(200 + 10 * i, 0.8f / float(clients_n));
    clients.push_back(std::move(c));
  }
  // Clients join a few per millisecond, as they would over a minute in life.
  {
    std::vector<quavel_test_client *> joined;
    for (int i = 0; i < clients_n; i++) {
      clients[size_t(i)]->connect_to_server(QString("load%1").arg(i));
      joined.push_back(clients[size_t(i)].get());
      if (i % 4 == 3) quavel_test_client::run(joined, 1);
    }
  }

  // Each generator thread drives its share of the clients at 1 ms.
  const int measured_ticks = int(seconds * 1000);
  std::vector<size_t> first(static_cast<size_t>(clients_n), 0);
  std::vector<uint64_t> damaged_before(static_cast<size_t>(clients_n), 0);
  std::atomic<int> warm{0};
  double cpu_start = 0, cpu_end = 0;
  auto body = [&](int t) {
    std::vector<quavel_test_client *> mine;
    for (int i = t; i < clients_n; i += threads_n) mine.push_back(clients[size_t(i)].get());
    quavel_test_client::run(mine, WARMUP_TICKS);
    for (quavel_test_client *c : mine) {
      const size_t i =
          size_t(std::find_if(clients.begin(), clients.end(), [c](auto &p) { return p.get() == c; }) -
                 clients.begin());
      first[i] = c->arrivals.size();
      damaged_before[i] = c->damaged();
    }
    warm++;
    quavel_test_client::run(mine, measured_ticks);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; t++) threads.emplace_back(body, t);
  while (warm.load() < threads_n) usleep(1000);
  cpu_start = cpu_seconds(pid);
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto &th : threads) th.join();
  cpu_end = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  std::vector<client_result> results;
  int admitted = 0;
  for (int i = 0; i < clients_n; i++) {
    results.push_back(judge(*clients[size_t(i)], first[size_t(i)], wall, damaged_before[size_t(i)]));
    admitted += clients[size_t(i)]->self_index() >= 0;
  }
  std::vector<double> rates;
  uint64_t damaged = 0, late = 0;
  double max_late = 0;
  for (const client_result &r : results) {
    rates.push_back(r.rate);
    damaged += r.damaged;
    late += r.late;
    max_late = std::max(max_late, r.max_late_ms);
  }
  std::sort(rates.begin(), rates.end());
  const double cpu = (cpu_end - cpu_start) / wall;
  printf("clients %d (admitted %d), %.1f s measured, generator threads %d, server --ncpu %d\n", clients_n,
         admitted, wall, threads_n, ncpu);
  printf("server CPU: %.3f s per second (%.1f %% of one core), %.2f ms per second per client\n", cpu,
         cpu * 100, cpu * 1000 / clients_n);
  printf("received datagrams per second per client: min %.1f  median %.1f  max %.1f\n", rates.front(),
         rates[rates.size() / 2], rates.back());
  printf("damaged datagrams (all clients): %llu\n", (unsigned long long)damaged);
  printf("datagrams late by more than one tick: %llu (max lateness %.2f ms)\n", (unsigned long long)late,
         max_late);
  for (int i = 0, shown = 0; i < clients_n && shown < 8; i++) {
    const client_result &r = results[size_t(i)];
    if (r.damaged || r.late) shown++;
    if (r.damaged || r.late)
      printf("  client %3d: %.1f/s, damaged %llu, late %llu, max late %.2f ms\n", i, r.rate,
             (unsigned long long)r.damaged, (unsigned long long)r.late, r.max_late_ms);
  }
  server.stop();
  return 0;
}
