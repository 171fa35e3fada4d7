#pragma once
// The HTTP live stream: a small web server thread that hands stream connections
// to the audio producer (the server tick or the client's JACK callback).

#include <cstddef>

// Starts the HTTP thread when host, port and a non-zero connection count are set.
void create_http_daemon();
// Producer side: limits, converts and writes n sample pairs to every stream.
// Never blocks. Called only while quavel_httpd_conns is non-zero.
void quavel_httpd_export(const float *left, const float *right, size_t n);
