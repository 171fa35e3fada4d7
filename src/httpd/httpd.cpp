// HTTP live stream: the web server thread and the audio producer side.

#include "httpd/httpd.h"

#include "core/quavel.h"

void create_http_daemon() {}

void quavel_httpd_export(const float *left, const float *right, size_t n) {
  (void)left;
  (void)right;
  (void)n;
}
