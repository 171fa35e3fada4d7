// Command-line parsing. Runs on the main thread before any other thread exists,
// so it writes the process-wide settings directly.

#include "startup/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/quavel.h"
#include "platform/platform.h"

namespace {

// Upper bounds the usage text names.
constexpr unsigned QUAVEL_ICON_MAX = 13;
// The upper bound for both the uplink and the downlink format.
constexpr unsigned QUAVEL_FORMAT_MAX = 8;   // format list index: 0 off, 1..4 mono, 5..8 stereo
// Enforced in quavel_server_jitter_samples(), not while parsing.
constexpr unsigned QUAVEL_JITTER_MAX = 16;  // ms; larger values act as 16
constexpr int QUAVEL_NCPU_MAX = 64;
constexpr int QUAVEL_PORT_MAX = 65535;

// Jitter buffer sizes in samples.
constexpr int QUAVEL_SAMPLES_PER_MS = QUAVEL_SAMPLE_RATE / 1000;
// At 48 samples per millisecond, 8 * 48 = 384.
constexpr int QUAVEL_JITTER_DEFAULT_SAMPLES = 384;  // 8 ms
constexpr int QUAVEL_JITTER_MIN_SAMPLES = 192;      // 4 ms
constexpr int QUAVEL_JITTER_MAX_SAMPLES = 768;      // 16 ms

// A colon marks a letter that takes an argument. Letters listed here without a case in
// quavel_parse_options(), such as h or b, end in the usage text.
const char QUAVEL_SHORT_OPTIONS[] = "M:q:p:sP:hBJ:n:K:w:mN:gi:j:c:U:D:I:O:l:L:r:R:t:T:v:V:b:x:";

// Holds six conversions, in this order: icon, uplink format, downlink format, input jitter, output
// jitter, ncpu. Both places that print it must pass their arguments in the same order and with
// matching signedness.
const char QUAVEL_USAGE_FORMAT[] =
    "Quavel [--server --peers <1..256>] [--port 22124] \\\n"
    "\t[--no-multi-port] \\\n"
    "\t[--daemon] \\\n"
    "\t[--help] \\\n"
    "\t[--profile <positive value, Default is 0>] \\\n"
    "\t[--password <64_bit_hexadecimal_password>] \\\n"
    "\t[--jacknoconnect] [--jackname <name>] \\\n"
    "\t[--nickname <nickname>] \\\n"
    "\t[--icon <0..%u>] \\\n"
    "\t[--connect <servername:port>] \\\n"
    "\t[--httpd <servername:port, Default port is 80>] \\\n"
    "\t[--httpd-conns <max number of connections, Default is 1> \\\n"
    "\t[--audio-uplink-format <0..%u>] \\\n"
    "\t[--audio-downlink-format <0..%u>] \\\n"
    "\t[--audio-input-jitter <0..%u milliseconds, Default is 8 ms>] \\\n"
    "\t[--audio-output-jitter <0..%u milliseconds, Default is 8 ms>] \\\n"
    "\t[--mixer-password <64_bit_hexadecimal_password>] \\\n"
    "\t[--ncpu <1,2,3, ... %d, Default is 1>] \\\n"
    "\t[--platform offscreen] \\\n"
    "\t[--mute-peer-audio] \\\n"
    "\t[--welcome-msg-file <filename> \\\n"
    "\t[--rtprio <priority>] \\\n"
    "\t[--cli-port <portnumber>]\n";

// Long options without a short letter of their own.
enum { OPT_IGNORED = 256, OPT_PROFILE = 'f' };

// With a null flag pointer getopt returns the last column, so a long option and its letter share
// one case in the switch. OPT_IGNORED is 256, above every letter, and cannot collide with one. The
// row of zeros ends the table.
const struct option QUAVEL_LONG_OPTIONS[] = {
    {"server", no_argument, nullptr, 's'},
    {"peers", required_argument, nullptr, 'P'},
    {"port", required_argument, nullptr, 'p'},
    {"cli-port", required_argument, nullptr, 'q'},
    {"no-multi-port", no_argument, nullptr, 'm'},
    {"ncpu", required_argument, nullptr, 'j'},
    {"mute-peer-audio", no_argument, nullptr, 'g'},
    {"httpd", required_argument, nullptr, 't'},
    {"httpd-conns", required_argument, nullptr, 'T'},
    {"welcome-msg-file", required_argument, nullptr, 'w'},
    {"password", required_argument, nullptr, 'K'},
    {"mixer-password", required_argument, nullptr, 'M'},
    {"daemon", no_argument, nullptr, 'B'},
    {"nickname", required_argument, nullptr, 'N'},
    {"icon", required_argument, nullptr, 'i'},
    {"connect", required_argument, nullptr, 'c'},
    {"audio-uplink-format", required_argument, nullptr, 'U'},
    {"audio-downlink-format", required_argument, nullptr, 'D'},
    {"jacknoconnect", no_argument, nullptr, 'J'},
    {"jackname", required_argument, nullptr, 'n'},
    {"audio-input-jitter", required_argument, nullptr, 'v'},
    {"audio-output-jitter", required_argument, nullptr, 'V'},
    {"profile", required_argument, nullptr, OPT_PROFILE},
    {"rtprio", required_argument, nullptr, 'x'},
    {"help", no_argument, nullptr, 'h'},
    // Read by the toolkit's application object from the same argument list.
    {"platform", required_argument, nullptr, OPT_IGNORED},
    // Passed by some desktop launchers; meaningless here.
    {"NSDocumentRevisionsDebugMode", required_argument, nullptr, OPT_IGNORED},
    {nullptr, 0, nullptr, 0},
};

// Serves --help as well as errors, so both print to stderr and exit with status 1. Being noreturn,
// it lets callers carry on as if their check had passed.
[[noreturn]] void usage() {
  fprintf(stderr, QUAVEL_USAGE_FORMAT, QUAVEL_ICON_MAX, QUAVEL_FORMAT_MAX, QUAVEL_FORMAT_MAX,
          QUAVEL_JITTER_MAX, QUAVEL_JITTER_MAX, QUAVEL_NCPU_MAX);
  exit(1);
}

// atoi() with a range check; out of range is a usage error.
int number_in(const char *text, int lo, int hi) {
  // Text without leading digits reads as 0, so a range starting at 1 rejects it while a range
  // starting at 0 takes it as 0.
  const int v = atoi(text);
  if (v < lo || v > hi) usage();
  return v;
}

// Reads hexadecimal with or without a 0x prefix, so "1f" gives 31. Only text that does not begin
// with a hexadecimal number is refused.
uint64_t hex_password(const char *text) {
  unsigned long long v = 0;
  if (sscanf(text, "%llx", &v) != 1) usage();
  return v;
}

}  // namespace

std::string quavel_usage_text() {
  // The spare 64 bytes cover the expanded numbers: even at full 32-bit width, six of them add
  // fewer than 50 characters beyond their two-character conversions.
  char buf[sizeof(QUAVEL_USAGE_FORMAT) + 64];
  snprintf(buf, sizeof(buf), QUAVEL_USAGE_FORMAT, QUAVEL_ICON_MAX, QUAVEL_FORMAT_MAX, QUAVEL_FORMAT_MAX,
           QUAVEL_JITTER_MAX, QUAVEL_JITTER_MAX, QUAVEL_NCPU_MAX);
  return buf;
}

// Turns milliseconds into samples within 192..768. A negative value selects the default of 384; 3
// ms would be 144 and is raised to 192, 10 ms gives 480, and 40 ms is cut to 768.
int quavel_server_jitter_samples(int ms) {
  if (ms < 0) return QUAVEL_JITTER_DEFAULT_SAMPLES;
  if (ms > int(QUAVEL_JITTER_MAX))  // before multiplying: atoi() allows huge values
    return QUAVEL_JITTER_MAX_SAMPLES;
  if (ms * QUAVEL_SAMPLES_PER_MS <= QUAVEL_JITTER_MIN_SAMPLES) return QUAVEL_JITTER_MIN_SAMPLES;
  return ms * QUAVEL_SAMPLES_PER_MS;
}

// Process-wide settings go straight into the quavel_ globals, the rest into opts. Options take
// effect in the order given, which matters for --peers after --server and --httpd-conns after
// --httpd; when a plain value option is repeated, the last one wins.
void quavel_parse_options(int argc, char **argv, quavel_options &opts) {
  int c;
  // The long_only variant also accepts long names behind a single dash, so -port works like
  // --port.
  while ((c = getopt_long_only(argc, argv, QUAVEL_SHORT_OPTIONS, QUAVEL_LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case 's':
        // A non-zero quavel_max_peers is what marks a server. The check keeps a count already set:
        // "--server --peers 20 --server" still ends with 20.
        if (quavel_max_peers == 0) quavel_max_peers = 1;
        break;
      case 'P':
        // The slot count only means something once --server has been seen.
        if (quavel_max_peers == 0) usage();
        // Because of the check above, "--peers 20 --server" ends in the usage text although both
        // options are present.
        quavel_max_peers = uint32_t(number_in(optarg, 1, QUAVEL_PEERS_MAX));
        break;
      case 'p':
        opts.port = number_in(optarg, 1, QUAVEL_PORT_MAX);
        break;
      case 'q':
        // 0, which quavel_cli_init() takes as no command port, cannot be given here; leave the
        // option out instead.
        opts.cli_port = number_in(optarg, 1, QUAVEL_PORT_MAX);
        break;
      case 'm':
        quavel_no_multi_port = 1;
        break;
      case 'j':
        quavel_ncpu = uint32_t(number_in(optarg, 1, QUAVEL_NCPU_MAX));
        break;
      case 'g':
        quavel_mute_peer_audio = 1;
        break;
      case 't': {
        // host[:port]; the strings live for the whole process.
        char *host = strdup(optarg);
        // Splitting writes a terminator into the string, hence the copy: argv stays intact for
        // later readers. "example.org:8080" becomes host "example.org" and port "8080", both
        // pointing into the same allocation, so it must not be freed.
        char *colon = strchr(host, ':');
        if (colon != nullptr) {
          *colon = '\0';
          quavel_httpd_port = colon + 1;
        } else {
          quavel_httpd_port = "80";
        }
        quavel_httpd_host = host;
        // Supplies the default of one connection without undoing a count set between two --httpd
        // options.
        if (quavel_httpd_conns == 0) quavel_httpd_conns = 1;
        break;
      }
      case 'T': {
        // A negative count would size the connection table below zero.
        const int conns = atoi(optarg);
        // The host must already be known, so "--httpd-conns 4" placed before --httpd is a usage
        // error.
        if (conns < 1 || quavel_httpd_host == nullptr) usage();
        quavel_httpd_conns = conns;
        break;
      }
      case 'w':
        quavel_welcome_file = optarg;
        break;
      case 'K':
        quavel_password = hex_password(optarg);
        // The flag tells a password of 0 apart from none given, which the number alone could not
        // do.
        opts.has_password = true;
        opts.password_text = optarg;
        break;
      case 'M':
        quavel_mixer_password = hex_password(optarg);
        break;
      case 'B':
        opts.daemon = true;
        break;
      case 'N':
        opts.has_nickname = true;
        opts.nickname = optarg;
        break;
      case 'i':
        // The bound is unsigned to suit %u in the usage text; number_in() compares as int.
        opts.icon = number_in(optarg, 0, int(QUAVEL_ICON_MAX));
        break;
      case 'c':
        opts.has_connect = true;
        opts.connect = optarg;
        break;
      case 'U':
        opts.uplink_format = number_in(optarg, 0, int(QUAVEL_FORMAT_MAX));
        break;
      case 'D':
        opts.downlink_format = number_in(optarg, 0, int(QUAVEL_FORMAT_MAX));
        break;
      case 'J':
        // The short form takes an argument that is ignored.
        opts.jack_connect = false;
        break;
      case 'n':
        opts.jack_name = optarg;
        break;
      case 'v':
        // Stored as typed, with no upper limit. Negative input is refused because
        // quavel_server_jitter_samples() reads a negative value as a request for the default.
        opts.input_jitter = atoi(optarg);
        if (opts.input_jitter < 0) usage();
        break;
      case 'V':
        opts.output_jitter = atoi(optarg);
        if (opts.output_jitter < 0) usage();
        break;
      case OPT_PROFILE:
        quavel_profile = atoi(optarg);
        if (quavel_profile < 0) usage();
        break;
      case 'x':
        // Set now so that every thread created later inherits it.
        if (!quavel_set_process_rtprio(atoi(optarg))) {
          // Not fatal: parsing goes on with the priority unchanged. The flush brings the message
          // out at once even when stdout is a pipe or a file.
          printf("Cannot set realtime priority\n");
          fflush(stdout);
        }
        break;
      // The table declares an argument for these options, so getopt has already consumed the value
      // along with the name.
      case OPT_IGNORED:
        break;
      // getopt answers '?' for an unknown option or a missing argument, after printing its own
      // message, and that lands here too.
      default:
        // --help, unknown options, and the letters without a meaning.
        usage();
    }
  }
}
