#pragma once
#include "startup/options.h"

// Client mode, start-up steps 5..18: returns the event loop's result.
int quavel_client_main(int argc, char **argv, const quavel_options &opts);
