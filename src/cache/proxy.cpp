/*
 * Answers each request with a 502 sent to the client descriptor alone.
 */
#include "cache/proxy.h"

#include "http/wire.h"

void proxy_forward(int client, SSL*, std::string_view, std::string_view, const char*, size_t,
                   std::string_view, const char*, const char*) {
  send_error(client, 502, "Bad Gateway");
}
