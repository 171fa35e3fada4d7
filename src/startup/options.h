#pragma once
// Command-line parsing into the process-wide settings (core/quavel.h) and the
// values local to start-up.

#include <string>

struct quavel_options {
  int port = 22124;        // server: first port to bind; client: first local port to try
  int cli_port = 0;        // 0 = no command port
  std::string jack_name = "quavel";
  bool jack_connect = true;
  bool daemon = false;
  bool has_nickname = false;
  std::string nickname;
  int icon = -1;           // -1 = not given
  bool has_password = false;
  std::string password_text;
  bool has_connect = false;
  std::string connect;     // --connect text
  int uplink_format = -1;  // format index 0..8, -1 = not given
  int downlink_format = -1;
  int input_jitter = -1;   // ms, -1 = not given
  int output_jitter = -1;
};

// Parses argv into the settings and opts. On any usage error or --help prints
// the usage text to standard error and exits with status 1.
void quavel_parse_options(int argc, char **argv, quavel_options &opts);

// The usage text exactly as printed.
std::string quavel_usage_text();

// Jitter option (ms, -1 = absent) to the buffer size in samples used by a server.
int quavel_server_jitter_samples(int ms);
