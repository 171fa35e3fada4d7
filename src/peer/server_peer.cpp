// Server slots: first entry points so that start-up links; the engine follows.

#include "peer/server.h"

void quavel_server_init() {}

void quavel_server_set_jitter(uint16_t, uint16_t) {}

bool server_tick() { return false; }
