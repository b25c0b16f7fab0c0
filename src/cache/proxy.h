// The reverse proxy: forwards one request to the configured backend on a new connection, relays
// the answer to the client and stores a cacheable answer's body in the response cache.
#pragma once
#include <cstddef>
#include <string_view>

typedef struct ssl_st SSL;

// Always answers the client (the backend's answer, or 502 / 411 / 431 of its own).
// header_block: the client's header lines after the request line, without the blank line.
// host_line: "Host: <value>" or nullptr. cache_key: the request's key or nullptr.
void proxy_forward(int client, SSL* tls, std::string_view path, std::string_view method, const char* body,
                   size_t body_len, std::string_view header_block, const char* host_line,
                   const char* cache_key);
