// Starts the payload transport the way start-up does and reports, once every
// receive thread has settled, which ports the tables ended up with:
//   socket_probe server|client PORT [no-multi-port]
// prints "v4 <port> <fd valid 0/1>" and "v6 ..." per started entry, then
// "ready", and then keeps the sockets open until it is killed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/quavel.h"
#include "socket/transport.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  quavel_max_peers = strcmp(argv[1], "server") == 0 ? 1 : 0;
  quavel_no_multi_port = argc > 3 && strcmp(argv[3], "no-multi-port") == 0;
  quavel_socket_init(static_cast<uint16_t>(atoi(argv[2])));
  quavel_socket_wait_ready();

  const int ports = (quavel_max_peers == 0 || quavel_no_multi_port) ? 1 : QUAVEL_PORTS;
  for (int k = 0; k < ports; k++) {
    printf("v4 %u %d\n", quavel_socket_v4[k].port(), quavel_socket_v4[k].valid());
    printf("v6 %u %d\n", quavel_socket_v6[k].port(), quavel_socket_v6[k].valid());
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
