// The request pipeline: one connection, one request. A worker hands the accepted descriptor over;
// the handler reads the request into this thread's buffers, routes it and closes the descriptor.
//
//   handle_connection(fd);   // fd is closed on return
#pragma once
#include <sys/time.h>

#include <atomic>
#include <span>

#include "wire/answer.h"

typedef struct ssl_st SSL;

void handle_connection(int fd);

// Answering on the thread that holds the connection (accept and connection-loop threads), without a
// worker, for requests that cannot block: small cache hits, constant rule answers, the built-in API
// answer and the refusals of a complete head. The peeked bytes must be in pipeline_peek_buffer().
enum class InlineStep : unsigned char {
  kHandOff,  // a worker must serve the request (its bytes are still on the socket)
  kKeep,     // answered; the connection carries the next request
  kClose,    // answered; the caller closes the connection
  kRelayed,  // forwarded to the backend: a relay on a connection loop owns the connection now
};
// This thread's request buffer (kSmallBufSize bytes), nullptr without memory.
char* pipeline_peek_buffer();
// False until the listeners carry the connection options (the worker sets them per connection).
bool pipeline_inline_enabled();
// `len` bytes at the start of the connection's input were peeked into pipeline_peek_buffer().
// `fresh`: nothing was sent on the connection yet (its send queue is known to be empty). `tls`: the
// connection's established session, whose decrypted bytes were peeked (SSL_peek); the request is
// then taken with reads of exactly its length and the answer written through the session.
// `taken`: the first bytes of the buffer are already off the socket (a close-mode first read, or its
// stash copied in front of the peeked rest).
InlineStep pipeline_serve_inline(int fd, size_t len, bool fresh, SSL* tls = nullptr, size_t taken = 0);
// A relay ended (on its loop): the status it sent and, when on, the request's telemetry.
struct RelayOutcome;
void pipeline_relay_done(const RelayOutcome& o);

// Releases what an inline start carried for a worker that will not run (conn_close calls it).
void pipeline_forget(int fd);

// A public route of the main port: GET requests whose decoded path starts with `prefix` (and whose
// method is `method`, or any method for "*") are answered by an engine's endpoint. The routes are
// tried in table order after the rule's action, before the built-in /api/ answer and the backend.
struct PublicRoute {
  const char* method;
  const char* prefix;
  Endpoint handler;
  // Match `prefix` against the target as received and hand the endpoint that raw target (a route
  // that decodes its own parameters: "/api%2Fac" is then not "/api/ac", and "%26" stays in a value).
  bool raw_target = false;
  // Match `prefix` anywhere in the path (before any "?"), not only at its start.
  bool anywhere = false;
};
// Installs the table (start-up, before the listeners open; the table outlives the server).
void pipeline_set_public_routes(std::span<const PublicRoute> routes);

// Start-up snapshot of the settings the handler reads per request: DDoS protection copies its
// enabled flag once at start-up, so while it is off the handler skips the peer address and both
// protection calls (each would pass every request).
void pipeline_configure(bool ddos_enabled);

// Send and receive time-out of a client connection (client_timeout_ms, 12 s by default).
timeval client_io_timeout();

// True once the listeners carry TCP_NODELAY and the I/O time-outs, which accepted connections
// inherit; until then the handler sets them on each connection itself.
extern std::atomic<bool> g_listener_options_inherited;
