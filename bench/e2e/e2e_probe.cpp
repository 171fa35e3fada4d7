// Measuring probe for the end-to-end benchmarks: the real server or the real
// client engine in this process, with a once-a-second report of the jitter
// buffers' fill levels and the links' loss counters on standard output, which
// the scripts in this folder parse. Nothing here changes how the engines run;
// the reports lock a peer only as the panels and watchdogs do.
//
//   quavel_e2e_probe server <quavel server options>
//       "SLOT <i> in=<min>..<max>/<jitter>~<mean> out=<min>..<max>/<jitter>~<mean>
//        rec=<recovered> dmg=<damaged> netjit=<ms>"  per occupied slot, then
//       "SERVER t=<s> active=<slots> drift=<d> rss_kb=<kB>"
//   quavel_e2e_probe client --server-port P [--jack-name N] [--input-jitter ms]
//       [--output-jitter ms] [--uplink code] [--downlink code] [--check] [--rtprio p]
//       "LEVELS t=<s> local=<min>..<max>/<jitter>~<mean> out=... in=...
//        rec=<recovered> dmg=<damaged> netjit=<ms> drift=<d>"
//       with --check also a JACK client "<N>_check" with inputs "ref" and
//       "ret": ret is compared with ref at the best lag, block by block, and
//       "CHECK t=<s> lag=<frames> good=<n> bad=<n> dropouts=<n> steps=<n>
//        longest=<n> xruns=<n> frames=<n>" is reported. A bad run of blocks
//       that ends at the old lag is a dropout; one that ends at a new lag is a
//       time-stretch step; longest is the longest bad run since the previous
//       report; frames counts the JACK frames processed, whose rate against
//       the clock shows the time the sound server loses to xruns.
//   quavel_e2e_probe crowd --server-port P --clients N --seconds S [--churn S] [--rtprio p]
//       N protocol test clients in one thread, each playing its own tone; every
//       --churn seconds one of them leaves (its slot must time out) and a new
//       one joins. "CROWD t=<s> clients=<n> admitted=<n> live=<n> joined=<n>
//        rec=<n> dmg=<n>" once a second; ends after S seconds.

#include <jack/jack.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <random>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/quavel.h"
#include "peer/client_peer.h"
#include "peer/server.h"
#include "peer/server_peer.h"
#include "platform/platform.h"
#include "socket/cli.h"
#include "socket/socket_address.h"
#include "socket/transport.h"
#include "sound/jack.h"
#include "startup/options.h"
#include "timer/timer.h"
#include "test_client.h"

namespace {

constexpr int REPORT_MS = 1000;
// Between reports the fill levels are sampled on a thread of their own after
// random pauses of 2..8 ms, so the samples fall at moments unrelated to the
// ticks and periods (which all run on the same monotonic clock) and their mean
// is the time average of the content: by Little's law the mean time a sample
// spends in the buffer.
constexpr int SAMPLE_MIN_US = 2000;
constexpr int SAMPLE_SPREAD_US = 6000;
std::mutex sample_mutex;  // guards every fill_mean

// The comparison thread gives way to the engines when the process runs
// real-time. The sampler must not: it takes the peer locks, and a JACK callback
// waiting for a lock held by a preempted ordinary thread misses its period.
void ordinary_priority() {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

template <typename Fn>
void start_sampler(Fn sample) {
  std::thread([sample] {
    std::mt19937 random(12345);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(SAMPLE_MIN_US + int(random() % SAMPLE_SPREAD_US)));
      sample();
    }
  }).detach();
}
constexpr int32_t PAYLOAD_SOCKET_BUFFER = 30000;  // as the server start-up uses

void say(const QByteArray &line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Running mean of one buffer's content between two reports; sample_mutex held.
struct fill_mean {
  double sum = 0;
  int count = 0;
  void add(const quavel_audio_buffer &b) {
    sum += double(b.total);
    count++;
  }
  QByteArray take() {
    const double m = count > 0 ? sum / count : -1;
    sum = 0;
    count = 0;
    return QByteArray::number(m, 'f', 1);
  }
};

QByteArray levels(const quavel_audio_buffer &b, fill_mean &m) {
  return QByteArray::number(b.level_min) + ".." + QByteArray::number(b.level_max) + "/" +
         QByteArray::number(b.jitter) + "~" + m.take();
}

long rss_kb() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---------------------------------------------------------------- server

int run_server(int argc, char **argv) {
  quavel_options opts;
  quavel_parse_options(argc, argv, opts);
  if (quavel_max_peers == 0) {
    std::fputs("server mode needs --server\n", stderr);
    return 1;
  }
  qRegisterMetaType<uint8_t>("uint8_t");
  QCoreApplication app(argc, argv);
  quavel_midi_rings = new quavel_midi_ring[quavel_ncpu];
  for (uint32_t i = 0; i < quavel_ncpu; i++) quavel_midi_rings[i].clear();
  quavel_server_init();
  quavel_server_set_jitter(uint16_t(quavel_server_jitter_samples(opts.input_jitter)),
                           uint16_t(quavel_server_jitter_samples(opts.output_jitter)));
  quavel_socket_buffer_size = PAYLOAD_SOCKET_BUFFER;
  quavel_socket_init(uint16_t(opts.port));
  if (opts.cli_port != 0) quavel_cli_init(uint16_t(opts.cli_port));
  quavel_timer_init(server_tick);

  static fill_mean in_mean[QUAVEL_PEERS_MAX], out_mean[QUAVEL_PEERS_MAX];
  start_sampler([] {
    for (uint32_t i = 0; i < quavel_max_peers; i++) {
      quavel_server_peer &s = server_peers[i];
      QMutexLocker locker(&s.lock);
      if (!s.active) continue;
      std::lock_guard<std::mutex> guard(sample_mutex);
      in_mean[i].add(s.in_audio[0]);
      out_mean[i].add(s.out_audio[0]);
    }
  });
  QElapsedTimer clock;
  clock.start();
  QTimer report;
  QObject::connect(&report, &QTimer::timeout, [&clock] {
    int active = 0;
    for (uint32_t i = 0; i < quavel_max_peers; i++) {
      quavel_server_peer &s = server_peers[i];
      QMutexLocker locker(&s.lock);
      if (!s.active) continue;
      active++;
      std::lock_guard<std::mutex> guard(sample_mutex);
      say("SLOT " + QByteArray::number(i) + " in=" + levels(s.in_audio[0], in_mean[i]) +
          " out=" + levels(s.out_audio[0], out_mean[i]) +
          " rec=" + QByteArray::number(qulonglong(s.input_pkt.recovered)) +
          " dmg=" + QByteArray::number(qulonglong(s.input_pkt.damaged)) +
          " netjit=" + QByteArray::number(s.input_pkt.jitter));
    }
    say("SERVER t=" + QByteArray::number(clock.elapsed() / 1000.0, 'f', 1) + " active=" +
        QByteArray::number(active) + " drift=" + QByteArray::number(int(quavel_tick_drift)) +
        " rss_kb=" + QByteArray::number(qlonglong(rss_kb())));
  });
  report.start(REPORT_MS);
  say("READY");
  return app.exec();
}

// ---------------------------------------------------------------- checker

// Compares what the client plays ("ret") with the signal fed into it ("ref")
// at the lag that fits best. The JACK callback only copies into two rings;
// the comparison runs on its own thread, a few blocks behind.
struct checker {
  static constexpr size_t RING = size_t(1) << 22;  // samples (87 s)
  static constexpr size_t BLOCK = 480;             // 10 ms
  static constexpr int TRACK = 4;                  // lag search while locked, frames
  static constexpr int STEP = 768;                 // lag search after a bad block
  static constexpr int ACQUIRE = 9600;             // lag search when not locked (200 ms)
  static constexpr int RELOCK = 20;                // bad blocks in a row before a full search
  static constexpr double BAD = 0.01;              // residual energy / ref energy (-20 dB)
  static constexpr double QUIET = 1e-6;            // mean square below which a block is skipped

  jack_client_t *client = nullptr;
  jack_port_t *ref_port = nullptr, *ret_port = nullptr;
  std::vector<float> ref, ret;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> xruns{0};
  std::atomic<bool> stop{false};

  // Analysis results, read by the report timer.
  std::atomic<int64_t> lag{-1};
  std::atomic<uint64_t> good{0}, bad{0}, dropouts{0}, steps{0};
  std::atomic<uint64_t> longest{0};  // longest run of bad blocks since the last report

  static int process(jack_nframes_t n, void *arg) {
    auto *c = static_cast<checker *>(arg);
    const auto *a = static_cast<const float *>(jack_port_get_buffer(c->ref_port, n));
    const auto *b = static_cast<const float *>(jack_port_get_buffer(c->ret_port, n));
    uint64_t w = c->written.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < n; i++, w++) {
      c->ref[w % RING] = a[i];
      c->ret[w % RING] = b[i];
    }
    c->written.store(w, std::memory_order_release);
    return 0;
  }
  static int xrun(void *arg) {
    static_cast<checker *>(arg)->xruns++;
    return 0;
  }

  bool open(const QByteArray &name) {
    ref.assign(RING, 0.0f);
    ret.assign(RING, 0.0f);
    jack_status_t status;
    client = jack_client_open(name.constData(), JackNoStartServer, &status);
    if (client == nullptr) return false;
    ref_port = jack_port_register(client, "ref", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    ret_port = jack_port_register(client, "ret", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, this);
    jack_set_xrun_callback(client, xrun, this);
    return ref_port != nullptr && ret_port != nullptr && jack_activate(client) == 0;
  }

  // Residual energy of ret[p..p+n) against ref delayed by l, relative to ref's energy.
  double residual(uint64_t p, size_t n, int64_t l, double &ref_energy) const {
    double e = 0, r = 0;
    for (size_t i = 0; i < n; i++) {
      const float x = ref[(p + i - uint64_t(l)) % RING];
      const float d = ret[(p + i) % RING] - x;
      e += double(d) * d;
      r += double(x) * x;
    }
    ref_energy = r / double(n);
    return r > 0 ? e / r : 1.0;
  }

  int64_t best_lag(uint64_t p, size_t n, int64_t lo, int64_t hi, double &res) const {
    int64_t best = -1;
    res = 1e30;
    for (int64_t l = std::max<int64_t>(lo, 0); l <= hi; l++) {
      double energy;
      const double r = residual(p, n, l, energy);
      if (r < res) {
        res = r;
        best = l;
      }
    }
    return best;
  }

  void run() {
    uint64_t p = 0;
    int64_t locked = -1;
    int bad_run = 0;
    while (!stop) {
      const uint64_t w = written.load(std::memory_order_acquire);
      if (p == 0 && w > uint64_t(ACQUIRE) * 2) p = w - BLOCK * 4;
      if (p == 0 || p + BLOCK * 4 > w || p < uint64_t(ACQUIRE) + STEP) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (w - p > RING / 2) p = w - BLOCK * 4;  // fell far behind: skip ahead
      double energy;
      residual(p, BLOCK, 0, energy);
      if (energy < QUIET) {
        p += BLOCK;
        continue;
      }
      if (locked < 0) {
        double res;
        const int64_t l = best_lag(p, BLOCK * 5, 0, ACQUIRE, res);
        if (res < BAD) {
          if (lag >= 0) steps++;  // found again after a jump beyond the step search
          locked = l;
          lag = l;
          bad_run = 0;
        } else {
          bad += 5;
        }
        p += BLOCK * 5;
        continue;
      }
      double res;
      int64_t l = best_lag(p, BLOCK, locked - TRACK, locked + TRACK, res);
      if (res >= BAD) l = best_lag(p, BLOCK, locked - STEP, locked + STEP, res);
      if (res < BAD) {
        good++;
        if (bad_run > 0 || l != locked) {
          if (std::llabs(l - locked) > TRACK)
            steps++;
          else if (bad_run > 0)
            dropouts++;
        }
        bad_run = 0;
        locked = l;
        lag = l;
      } else {
        bad++;
        bad_run++;
        if (uint64_t(bad_run) > longest) longest = uint64_t(bad_run);
        if (bad_run >= RELOCK) locked = -1;  // the lag jumped further than STEP: search it all again
      }
      p += BLOCK;
    }
  }
};

// ---------------------------------------------------------------- client

int run_client(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addPositionalArgument("mode", "client");
  parser.addOptions({
      {"server-port", "Server base port on 127.0.0.1.", "port"},
      {"local-port", "First local port to try.", "port", "0"},
      {"jack-name", "JACK client name.", "name", "quavel"},
      {"nickname", "Nickname.", "name", "probe"},
      {"uplink", "Uplink audio type code.", "code", "4"},
      {"downlink", "Downlink audio type code.", "code", "4"},
      {"input-jitter", "Local input jitter buffer, ms.", "ms", "8"},
      {"output-jitter", "Local output jitter buffer, ms.", "ms", "8"},
      {"check", "Compare the output with a reference input."},
      {"rtprio", "SCHED_FIFO priority for the whole process, as quavel's --rtprio.", "priority", "0"},
  });
  parser.process(app);
  if (parser.value("rtprio").toInt() > 0 && !quavel_set_process_rtprio(parser.value("rtprio").toInt()))
    say("NO RTPRIO");
  qRegisterMetaType<uint8_t>("uint8_t");

  static quavel_midi_ring outgoing;
  outgoing.clear();
  quavel_midi_rings = &outgoing;
  quavel_client = new quavel_client_peer;
  quavel_client_peer *peer = quavel_client;
  {
    QMutexLocker locker(&peer->lock);
    const uint16_t in_j = quavel_jitter_samples(parser.value("input-jitter").toInt());
    const uint16_t out_j = quavel_jitter_samples(parser.value("output-jitter").toInt());
    for (auto &b : peer->local_audio) b.jitter = in_j;
    for (auto &b : peer->in_audio) b.jitter = out_j;
  }

  const QByteArray jack_name = parser.value("jack-name").toLocal8Bit();
  if (quavel_sound_init(jack_name.constData(), false)) {
    say("NO AUDIO");
    return 2;
  }
  static checker check;
  std::thread analysis;
  if (parser.isSet("check")) {
    if (!check.open(jack_name + "_check")) {
      say("NO CHECK");
      return 2;
    }
    analysis = std::thread([] {
      ordinary_priority();
      check.run();
    });
  }

  quavel_set_dispatcher(quavel_client_dispatch);
  quavel_socket_init(uint16_t(parser.value("local-port").toUInt()));
  quavel_socket_wait_ready();
  quavel_timer_init(quavel_client_tick);

  quavel_socket_address server;
  if (!resolve(quavel_socket_v4[0], "127.0.0.1", parser.value("server-port").toLatin1().constData(), server)) {
    say("NO SERVER");
    return 3;
  }
  QObject::connect(peer, &quavel_client_peer::receivedFaderName, &app,
                   [](uint8_t, uint8_t, QString *s) { delete s; });
  QObject::connect(peer, &quavel_client_peer::receivedFaderIcon, &app,
                   [](uint8_t, uint8_t, QByteArray *b) { delete b; });
  QObject::connect(peer, &quavel_client_peer::receivedFaderEQ, &app,
                   [](uint8_t, uint8_t, QString *s) { delete s; });
  QObject::connect(peer, &quavel_client_peer::receivedFaderSelf, &app,
                   [](uint8_t, uint8_t index) { say("SELF " + QByteArray::number(index)); });
  QObject::connect(&peer->output_pkt, &quavel_output_packetizer::pendingTimeout, &app, [peer] {
    QMutexLocker locker(&peer->lock);
    if (!peer->connected()) return;
    peer->disconnect_locked();
    say("TIMEOUT");
  });
  {
    QMutexLocker locker(&peer->lock);
    peer->connect_locked(server, 0, true, uint8_t(parser.value("downlink").toUInt()),
                         uint8_t(parser.value("uplink").toUInt()), parser.value("nickname").toUtf8(), "<svg/>");
  }

  static fill_mean local_mean, out_mean, in_mean;
  start_sampler([peer] {
    QMutexLocker locker(&peer->lock);
    std::lock_guard<std::mutex> guard(sample_mutex);
    local_mean.add(peer->local_audio[0]);
    out_mean.add(peer->out_audio[0]);
    in_mean.add(peer->in_audio[0]);
  });
  QElapsedTimer clock;
  clock.start();
  QTimer report;
  const bool checking = parser.isSet("check");
  QObject::connect(&report, &QTimer::timeout, [&clock, peer, checking] {
    const QByteArray t = QByteArray::number(clock.elapsed() / 1000.0, 'f', 1);
    {
      QMutexLocker locker(&peer->lock);
      std::lock_guard<std::mutex> guard(sample_mutex);
      say("LEVELS t=" + t + " local=" + levels(peer->local_audio[0], local_mean) +
          " out=" + levels(peer->out_audio[0], out_mean) + " in=" + levels(peer->in_audio[0], in_mean) +
          " rec=" + QByteArray::number(qulonglong(peer->input_pkt.recovered)) +
          " dmg=" + QByteArray::number(qulonglong(peer->input_pkt.damaged)) +
          " netjit=" + QByteArray::number(peer->input_pkt.jitter) +
          " drift=" + QByteArray::number(int(quavel_tick_drift)));
    }
    if (checking)
      say("CHECK t=" + t + " lag=" + QByteArray::number(qlonglong(check.lag)) +
          " good=" + QByteArray::number(qulonglong(check.good)) + " bad=" + QByteArray::number(qulonglong(check.bad)) +
          " dropouts=" + QByteArray::number(qulonglong(check.dropouts)) +
          " steps=" + QByteArray::number(qulonglong(check.steps)) +
          " longest=" + QByteArray::number(qulonglong(check.longest.exchange(0))) +
          " xruns=" + QByteArray::number(qulonglong(check.xruns)) +
          " frames=" + QByteArray::number(qulonglong(check.written)));
  });
  report.start(REPORT_MS);
  say("READY");
  const int rc = app.exec();
  check.stop = true;
  if (analysis.joinable()) analysis.join();
  return rc;
}

// ---------------------------------------------------------------- crowd

int run_crowd(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addPositionalArgument("mode", "crowd");
  parser.addOptions({
      {"server-port", "Server base port on 127.0.0.1.", "port"},
      {"clients", "Emulated clients.", "n", "16"},
      {"seconds", "Run time.", "s", "60"},
      {"churn", "Seconds between one client leaving and a new one joining, 0 = never.", "s", "60"},
      {"rtprio", "SCHED_FIFO priority for the whole process.", "priority", "0"},
  });
  parser.process(app);
  if (parser.value("rtprio").toInt() > 0 && !quavel_set_process_rtprio(parser.value("rtprio").toInt()))
    say("NO RTPRIO");
  const uint16_t port = uint16_t(parser.value("server-port").toUInt());
  const int n = parser.value("clients").toInt();
  const int seconds = parser.value("seconds").toInt();
  const int churn = parser.value("churn").toInt();

  std::vector<std::unique_ptr<quavel_test_client>> crowd;
  std::vector<bool> seen;  // per client: admitted (its own name came back)
  int joined = 0;
  uint64_t gone_rec = 0, gone_dmg = 0;
  auto join = [&] {
    auto c = std::make_unique<quavel_test_client>();
    if (!c->open(joined % 2 ? AF_INET6 : AF_INET, port)) return false;
    c->set_tone(200.0 + 50.0 * joined, 0.02f);
    // Multi-port, as the real clients ask for: on one port all of them would
    // share one receive thread and its 30000-byte socket buffer.
    c->connect_to_server(QString("crowd%1").arg(joined), 0, 4, true);
    crowd.push_back(std::move(c));
    seen.push_back(false);
    joined++;
    return true;
  };
  for (int i = 0; i < n; i++)
    if (!join()) {
      say("NO SOCKET");
      return 2;
    }
  say("READY");
  QElapsedTimer clock;
  clock.start();
  int next_churn = churn;
  while (clock.elapsed() < int64_t(seconds) * 1000) {
    std::vector<quavel_test_client *> all;
    for (auto &c : crowd) all.push_back(c.get());
    quavel_test_client::run(all, REPORT_MS);
    uint64_t rec = gone_rec, dmg = gone_dmg;
    int admitted = 0, live = 0;
    for (size_t i = 0; i < crowd.size(); i++) {
      quavel_test_client &c = *crowd[i];
      rec += c.recovered();
      dmg += c.damaged();
      if (c.self_index() >= 0) seen[i] = true;  // the name reply goes with clear_received
      admitted += seen[i] ? 1 : 0;
      live += c.audio_messages > 0 ? 1 : 0;  // the server still mixes for it
      c.clear_received();
    }
    say("CROWD t=" + QByteArray::number(clock.elapsed() / 1000.0, 'f', 1) + " clients=" +
        QByteArray::number(int(crowd.size())) + " admitted=" + QByteArray::number(admitted) + " live=" + QByteArray::number(live) +
        " joined=" + QByteArray::number(joined) + " rec=" + QByteArray::number(qulonglong(rec)) +
        " dmg=" + QByteArray::number(qulonglong(dmg)));
    if (churn > 0 && clock.elapsed() / 1000 >= next_churn) {
      next_churn += churn;
      // The oldest leaves without a word, as a closed laptop does.
      gone_rec += crowd.front()->recovered();
      gone_dmg += crowd.front()->damaged();
      crowd.erase(crowd.begin());
      seen.erase(seen.begin());
      join();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs("usage: quavel_e2e_probe server <quavel options> | client --server-port P [...]\n", stderr);
    return 1;
  }
  if (std::strcmp(argv[1], "server") == 0) {
    // The option parser sees the program name followed by the quavel options.
    std::vector<char *> args{argv[0]};
    for (int i = 2; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    int n = argc - 1;
    return run_server(n, args.data());
  }
  if (std::strcmp(argv[1], "client") == 0) return run_client(argc, argv);
  if (std::strcmp(argv[1], "crowd") == 0) return run_crowd(argc, argv);
  std::fputs("unknown mode\n", stderr);
  return 1;
}
