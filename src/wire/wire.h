// Send operations: an endpoint's Answer in one gathered write, raw bytes for the proxy relay and file
// bodies, plain or through the descriptor's TLS connection, retrying on a full socket. A peer that
// makes no progress for client_timeout_ms is given up. No operation here closes the connection.
//
//   Answer a;  a.error(404, "Node not found");
//   send_answer(fd, a);
//   send_all(fd, body, body_len);          // bytes that follow an answer's head
#pragma once
#include <cstddef>

typedef struct ssl_st SSL;
class Answer;

// Writes an endpoint's answer (wire/answer.h) in one gathered write: the head with its
// Content-Length line, the server lines when asked for, the blank line and the body in place (a body
// in a cache segment leaves without a copy). 0, or -1 when the peer failed or stalled.
int send_answer(int fd, const Answer& a);
// The same for a head whose body follows at once from another call (sendfile): MSG_MORE lets the
// kernel put the head and the start of the body into one segment. Plain connections only.
int send_answer_more(int fd, const Answer& a);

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
int send_answer_nowait(int fd, const Answer& a, AnswerProgress* p);
int send_answer_finish(int fd, const Answer& a, AnswerProgress* p, int wait_ms);

// Every byte of `data`, continuing after short writes.
int send_all(int fd, const void* data, size_t len);

// Status of the first answer head sent by this thread since the last reset (0: none yet), for the
// telemetry stage: an Answer's code, or the status line at the start of raw bytes (the proxy relay).
// The pipeline resets it when a request starts routing.
void wire_reset_sent_status();
// Notes a status sent by other means (a relay run on this thread), unless one was noted already.
void wire_note_sent_status(int code);
int wire_sent_status();

// Whether the connection this thread is answering stays open after the answer (client keep-alive).
// kOff (keep-alive disabled): every answer goes out byte for byte as built. kKeep: a "Connection:
// close" line of the answer is left out, and an answer without a length (its end would be the close)
// turns the state to kClose. kClose: the answer says "Connection: close" (added when it has no
// Connection line). The pipeline sets the state per request; the send operations and the relay read it.
enum class Persist : unsigned char { kOff, kKeep, kClose };
// `http10`: the client spoke HTTP/1.0, so a kept connection is announced ("Connection: keep-alive").
void wire_set_persist(Persist p, bool http10 = false);
Persist wire_persist();
bool wire_persist_http10();
// The connection cannot carry another request (a body left unread, a relay cut short): from kKeep to
// kClose. No effect in kOff.
void wire_must_close();

// Per-descriptor TLS table (descriptors 0..65535): the TLS connection serving a main-port
// descriptor, entered after its handshake and kept across the requests of a kept connection. While
// TLS is active the send operations write through the descriptor's entry. Whether it is active is
// decided once at start-up (wire_set_tls_active, after the TLS set-up), never by the configuration
// record, which a reload may rewrite.
void wire_set_tls_active(bool on);
// False when the descriptor is beyond the table (the connection cannot use TLS).
bool wire_set_tls(int fd, SSL* ssl);
SSL* wire_get_tls(int fd);
// Removes and returns the entry (the caller releases the connection).
SSL* wire_take_tls(int fd);
// Ends the sending side after an answer framed by the close: a TCP half-close on a plain connection;
// nothing under TLS, whose close notification must still follow (the connection's close sends it).
void wire_end_sending(int fd);
