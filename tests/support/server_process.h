#pragma once
// A real `quavel --server` child process for whole-system tests: started with
// the given options, ready once every socket it should bind is taken, killed
// when the object goes away.

#include <QProcess>
#include <QStringList>
#include <cstdint>

class quavel_server_process {
 public:
  // Binary from the environment variable QUAVEL_BINARY, else the build's path.
  static QString binary();

  // Starts `quavel --server --peers <peers> --port <port>` plus extra. With
  // multi-port (no "--no-multi-port" in extra) waits for all 15 ports of both
  // families, else for the base port. False if it did not come up in 10 s.
  bool start(uint16_t port, int peers, const QStringList &extra = {});
  void stop();
  ~quavel_server_process() { stop(); }

  QProcess process;
};

// True while some socket of the family is bound to the UDP port on loopback.
bool quavel_udp_port_taken(int family, uint16_t port);
