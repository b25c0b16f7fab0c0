// Send operations: an endpoint's Answer in one gathered write, raw bytes for the proxy relay and file
// bodies, plain or through the descriptor's TLS connection, retrying on a full socket. A peer that
// makes no progress for client_timeout_ms is given up. No operation here closes the connection.
//
//   Answer a;  a.error(404, "Node not found");
//   send_answer(conn, a);
//   send_all(conn, body, body_len);          // bytes that follow an answer's head
#pragma once
#include <cstddef>

#include "wire/conn.h"

class Answer;

// Writes an endpoint's answer (wire/answer.h) in one gathered write: the head with its
// Content-Length line, the server lines when asked for, the blank line and the body in place (a body
// in a cache segment leaves without a copy). Settles the connection's keep-alive state (conn.h) and
// notes the status sent. 0, or -1 when the peer failed or stalled.
int send_answer(Conn& c, const Answer& a);
// The same for a head whose body follows at once from another call (sendfile): MSG_MORE lets the
// kernel put the head and the start of the body into one segment. Plain connections only.
int send_answer_more(Conn& c, const Answer& a);

// Non-blocking sends for threads that must never wait on one client (accept and connection-loop
// threads answering small requests). Plain connections only. send_answer_nowait makes one attempt
// (MSG_DONTWAIT): -1 when the peer failed, else 0 with `sent` < `total` when the socket's buffer
// was full. send_answer_finish writes the rest of the same answer, waiting for room with poll for at
// most `wait_ms` in all: 0 once every byte left, -1 on failure or time-out.
struct AnswerProgress {
  size_t sent = 0;
  size_t total = 0;
  bool complete() const { return total != 0 && sent == total; }
};
int send_answer_nowait(Conn& c, const Answer& a, AnswerProgress* p);
int send_answer_finish(Conn& c, const Answer& a, AnswerProgress* p, int wait_ms);

// Every byte of `data`, continuing after short writes; through the connection's TLS session when it
// has one. Raw bytes that start with a status line note that status.
int send_all(Conn& c, const void* data, size_t len);

// Whether TLS is in use on the main port, decided once at start-up (after the TLS set-up), never
// by the configuration record, which a reload may rewrite. Off, the sends never look at a session.
void wire_set_tls_active(bool on);
// Ends the sending side after an answer framed by the close: a TCP half-close on a plain connection;
// nothing under TLS, whose close notification must still follow (the connection's close sends it).
void wire_end_sending(Conn& c);
