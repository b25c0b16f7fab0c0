// A client connection as one object. Everything kept for an accepted descriptor between its
// admission and its close lives here: its TLS session, the keep-alive state of the request in hand
// and the status its first answer head carried. Every send takes the connection, so nothing about a
// connection is found in a side table or a thread-local.
//
// The objects live in one table indexed by descriptor number, made once (untouched entries cost no
// memory); looking one up is an array index. A connection is used by one thread at a time: whoever
// holds the descriptor (an accept thread, a loop, a worker, a relay); hand-overs between them go
// through the loops' and the pools' queues, which order the accesses.
//
//   Conn& c = conn_at(fd);
//   c.begin_request(Persist::kKeep, http10);
//   send_answer(c, answer);          // wire/wire.h
#pragma once
#include <cstdint>

typedef struct ssl_st SSL;

// Whether the connection stays open after the answer (client keep-alive). kOff (keep-alive
// disabled): every answer goes out byte for byte as built. kKeep: a "Connection: close" line of the
// answer is left out, and an answer without a length (its end would be the close) turns the state
// to kClose. kClose: the answer says "Connection: close" (added when it has no Connection line).
enum class Persist : unsigned char { kOff, kKeep, kClose };

struct Conn {
  SSL* tls = nullptr;  // the TLS session serving the connection; owned (released at its close)
  Persist persist = Persist::kOff;
  bool http10 = false;  // the client spoke HTTP/1.0: a kept connection is announced
  int sent_status = 0;  // status of the first answer head since the request started (0: none yet)

  int fd() const;
  // A request starts: its keep-alive state, and no answer sent yet.
  void set_persist(Persist p, bool is_http10 = false) {
    persist = p;
    http10 = is_http10;
  }
  // The connection cannot carry another request (a body left unread, a transfer cut short): from
  // kKeep to kClose. No effect in kOff.
  void must_close() {
    if (persist == Persist::kKeep) persist = Persist::kClose;
  }
  void note_status(int code) {
    if (sent_status == 0) sent_status = code;
  }
};

// Descriptors the table covers: the kernel's default ceiling for open files per process.
constexpr int kMaxConns = 1 << 20;

// The connection of `fd` (0 <= fd < kMaxConns: conn_in_table).
Conn& conn_at(int fd);
inline bool conn_in_table(int fd) {
  return fd >= 0 && fd < kMaxConns;
}

// Empties the record of a connection being closed (the caller released its TLS session): the next
// connection given the same descriptor number starts clean.
void conn_reset(Conn& c);
