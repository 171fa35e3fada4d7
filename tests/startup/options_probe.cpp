// Parses its own command line like the program does and prints the result as
// key=value lines; usage errors exit from inside the parser as they would there.

#include <cinttypes>
#include <cstdio>

#include "core/quavel.h"
#include "startup/options.h"

// The parser leaves part of its result in globals and the rest in o, so both are printed. The
// option tests compare whole lines, so a changed key or format breaks their rows.
int main(int argc, char **argv) {
  quavel_options o;
  // Runs before any printing, so a usage error leaves standard output empty.
  quavel_parse_options(argc, argv, o);
  // Passwords appear as hex without prefix or padding: 0x1f prints as 1f.
  printf("max_peers=%u\nncpu=%u\npassword=%" PRIx64 "\nmixer_password=%" PRIx64 "\nprofile=%d\n",
         quavel_max_peers, quavel_ncpu, quavel_password, quavel_mixer_password, quavel_profile);
  // A null pointer must not reach %s, so unset texts print as (none).
  printf("no_multi_port=%u\nmute_peer_audio=%u\nwelcome=%s\n", quavel_no_multi_port, quavel_mute_peer_audio,
         quavel_welcome_file ? quavel_welcome_file : "(none)");
  printf("httpd_host=%s\nhttpd_port=%s\nhttpd_conns=%" PRId64 "\n",
         quavel_httpd_host ? quavel_httpd_host : "(none)", quavel_httpd_port ? quavel_httpd_port : "(none)",
         quavel_httpd_conns);
  printf("port=%d\ncli_port=%d\njack_name=%s\njack_connect=%d\ndaemon=%d\n", o.port, o.cli_port,
         o.jack_name.c_str(), o.jack_connect, o.daemon);
  printf("nickname=%s\nicon=%d\npassword_text=%s\nconnect=%s\n",
         o.has_nickname ? o.nickname.c_str() : "(none)", o.icon,
         o.has_password ? o.password_text.c_str() : "(none)", o.has_connect ? o.connect.c_str() : "(none)");
  printf("uplink=%d\ndownlink=%d\ninput_jitter=%d\noutput_jitter=%d\n", o.uplink_format, o.downlink_format,
         o.input_jitter, o.output_jitter);
  // Shows the jitter after conversion to samples: 5 gives 240.
  printf("input_samples=%d\noutput_samples=%d\n", quavel_server_jitter_samples(o.input_jitter),
         quavel_server_jitter_samples(o.output_jitter));
  return 0;
}
