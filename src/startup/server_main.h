#pragma once
#include "startup/options.h"

// Server mode, start-up steps 5..12: returns the event loop's result.
int quavel_server_main(int argc, char **argv, const quavel_options &opts);
