// The non-blocking relay: one client request forwarded to a backend and its answer relayed back,
// driven by an event loop as a small state machine (send -> head -> body), never a thread waiting
// on a socket. A relay is started by whichever thread decided the request goes to the backend (an
// accept thread, a connection loop or a worker); from then on the loop it was handed to owns it and
// the client descriptor, until the exchange ends.
//
//   RelayHost* host = ...;                        // the loop's epoll set and its inbox
//   switch (relay_start(host, start, &status)) {  // sends the request; the loop takes over
//     case RelayStart::kStarted:  return;         // the client belongs to the relay now
//     case RelayStart::kAnswered: ...             // answered at once (502, 400, 411, 431)
//   }
//   // On the loop: relay_adopt(host) after each epoll_wait, relay_event(r, events) per event,
//   // relay_sweep(host, now, on_end, ctx) for deadlines; an ended relay is given to on_end.
//
// Memory: a relay is a small record and one 16 KiB buffer from a shared pool; the buffer holds the
// request head until the answer begins, then the answer as it passes (read from the backend only
// once the client took what came before, so a slow reader slows the backend and never grows memory).
// An answer being stored is copied aside as it passes, up to cache_max_object_size_mb.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/wire.h"

typedef struct ssl_st SSL;
struct Relay;

// What a relay needs of its event loop. The epoll data of a relay's backend descriptor is the
// relay's address with bit 0 set; a client descriptor the relay waits on to write has bit 1 set
// (other descriptors of the loop have their number as data: the high half is zero).
struct RelayHost {
  int ep = -1;
  std::atomic<Relay*> inbox{nullptr};  // started on other threads, adopted by the loop
  Relay* head = nullptr;               // loop thread only: the relays it runs
  int count = 0;                       // loop thread only
};

constexpr uint64_t kRelayBackendTag = 1;
constexpr uint64_t kRelayClientTag = 2;
inline bool relay_tagged(uint64_t data) {
  return (data & 3) != 0 && (data >> 32) != 0;
}
inline Relay* relay_untag(uint64_t data) {
  return reinterpret_cast<Relay*>(data & ~uint64_t{3});
}

struct RelayRequest {
  int client = -1;
  SSL* tls = nullptr;
  std::string_view method;
  std::string_view target;          // as the client sent it: forwarded unchanged on the request line
  std::string_view path;            // the decoded path without its query, as the cache rules see it
  std::string_view header_block;    // the client's header lines after the request line, no blank line
  std::string_view body;            // the request body that was read
  size_t body_left = 0;             // body bytes still on the client socket: streamed as they arrive
  const char* host_line = nullptr;  // "Host: <value>" or nullptr
  const char* cache_key = nullptr;  // the request's key: stored into for a cacheable GET, dropped
                                    // after an unsafe method the backend accepted; nullptr: neither
  bool store = false;               // a cacheable request (GET without a body): the answer may be kept
  Persist persist = Persist::kOff;  // the client hop as the pipeline settled it for this request
  bool http10 = false;
  bool client_watched = false;  // the client is registered in the host's epoll set (a kept connection)
  // Telemetry of the request, recorded when it ends (analytics and profiler): a copy is kept only
  // when one of them is on.
  bool telemetry = false;
  std::string_view telemetry_path;  // the decoded path with its query
  std::string_view user_agent;
};

enum class RelayStart : unsigned char {
  kStarted,   // the relay owns the client now
  kAnswered,  // answered at once with the proxy's own error; the caller goes on with the client
};
// `status` gets the status sent when answered at once.
RelayStart relay_start(RelayHost* host, const RelayRequest& req, int* status);

// Loop side. relay_adopt links the relays posted to `host` into its list (call it after every
// epoll_wait, before the events: a relay's events can only come after its post).
void relay_adopt(RelayHost* host);
// An event of the relay's backend descriptor, or of its client descriptor while it writes there.
// True when the relay ended (the caller passes it to relay_end at once).
bool relay_event(Relay* r, uint32_t events, bool client_side);
// Relays past their deadline end (502 when nothing was sent yet, else the client is cut off).
// `on_end` is called for each relay that ended, inside the call.
void relay_sweep(RelayHost* host, int64_t now_ms, void (*on_end)(Relay*, void*), void* ctx);

// How an ended relay leaves its client.
struct RelayOutcome {
  int client;
  SSL* tls;
  int status;            // the status sent to the client (0: none)
  bool keep;             // the client connection carries the next request
  bool kept_mode;        // keep-alive was on for the client (input may follow the request)
  bool client_watched;   // still registered in the host's epoll set
  uint64_t duration_us;  // from the start to the end, for telemetry
  bool telemetry;
  std::string_view path;  // valid until relay_free (telemetry only)
  std::string_view user_agent;
};
RelayOutcome relay_outcome(const Relay* r);
// Unlinks and releases the relay (its backend connection went back or was closed when it ended).
// Safe after every event of the current batch was looked at: call it at the batch's end.
void relay_free(RelayHost* host, Relay* r);
// True once the relay ended (events of the same batch that follow are ignored).
bool relay_ended(const Relay* r);

// Relays running now (all loops), for metrics and tests.
int relay_active();
