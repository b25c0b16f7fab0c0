// The reverse proxy: forwards one request to the configured backend on a new connection, relays
// the answer to the client and stores a cacheable answer's body in the response cache.
//
//   proxy_forward(fd, tls, path, "GET", nullptr, 0, header_block, "Host: example.com", key);
#pragma once
#include <cstddef>
#include <string_view>

typedef struct ssl_st SSL;

// Always answers the client: the backend's answer unchanged, or 502 "Bad Gateway" (backend host
// not a dotted IPv4 address, connect/send failure, nothing received), 411 for a request body framed
// with Transfer-Encoding, 431 for a head that does not fit 8192 bytes, 400 for a method that is not
// a token. One deadline, backend_timeout_ms, bounds the whole exchange with the backend.
// header_block: the client's header lines after the request line, without the blank line.
// host_line: "Host: <value>" or nullptr. cache_key: the request's key or nullptr.
void proxy_forward(int client, SSL* tls, std::string_view path, std::string_view method, const char* body,
                   size_t body_len, std::string_view header_block, const char* host_line,
                   const char* cache_key);

// Time to live for a backend answer, 0 = do not store. Combines the cache rules, X-Cache-TTL,
// Cache-Control, the request's credentials and the refusals (Set-Cookie, no-store/private,
// Pragma: no-cache, Vary on credentials, statuses whose answer the cache cannot replay from a body
// alone). `answer` is the whole answer, but only its head (status line and header lines up to the
// blank line) is read; header names match in any letter case.
int proxy_answer_ttl(std::string_view answer, const char* path, std::string_view header_block);

// Removes chunked framing in place from a complete chunked body; returns the payload length, or -1
// when the framing is malformed or incomplete.
long proxy_dechunk(char* body, size_t len);
// True when body holds a complete chunked body (nothing is changed).
bool proxy_chunked_complete(const char* body, size_t len);
