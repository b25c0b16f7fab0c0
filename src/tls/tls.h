// TLS termination on the main port: the one process-wide server context and the per-connection
// record. The context is set up once at start-up and never replaced; whether TLS is active is the
// context's state (tls_active()), never the configuration record, which a reload may rewrite.
//
//   TlsConn conn;                                // owns its SSL*, frees it on every path
//   if (conn.accept_until(tls_context(), fd, deadline) != 0) return;   // failed or late: close silently
//   SSL* ssl = conn.release();                   // the per-descriptor table keeps it across requests
//   ssize_t n = tls_read_until(ssl, fd, buf, sizeof buf, deadline, false);
//   tls_release(ssl);                            // close notification, before the socket closes
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/c_ptr.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
extern "C" void SSL_free(SSL*);
extern "C" void SSL_CTX_free(SSL_CTX*);

struct TlsSettings {
  const char* cert_file = nullptr;  // PEM, the certificate (and its chain)
  const char* key_file = nullptr;   // PEM
  const char* ca_file = nullptr;    // not used: no client certificates are asked for
  const char* ciphers = nullptr;    // TLS 1.2 cipher list; null or empty keeps the library's
};

class TlsContext {
 public:
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Creates the context (TLS 1.2..1.3, server session cache, id context "velkora", certificate
  // and key with their match check, the cipher list when given). 0, or -1 with the reason printed
  // on the error stream; a failure leaves the instance inactive. A second call prints that TLS is
  // already initialised and changes nothing.
  int setup(const TlsSettings& s);
  bool active() const { return ctx_ != nullptr; }
  SSL_CTX* get() const { return ctx_.get(); }

 private:
  // Written once by setup (before any worker exists), read-only afterwards.
  CPtr<SSL_CTX, SSL_CTX_free> ctx_;
};

// One connection's TLS state: plain when the context is inactive.
class TlsConn {
 public:
  TlsConn() = default;
  ~TlsConn() { shutdown(); }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Binds the record to `fd` and, when `ctx` is active, runs the server handshake. 0 when the
  // connection may be used (also a handshake stopped on want-read/want-write of a non-blocking
  // socket); -1 when it failed (printed, the TLS connection released).
  int accept(const TlsContext& ctx, int fd);
  // The connection path's handshake: `fd` is made non-blocking and the handshake runs to one
  // deadline (CLOCK_MONOTONIC ms) as a whole, so a client trickling its hello cannot stretch it
  // read by read. 0 when done; -1 on failure or time-out (printed, a time-out with the library's
  // want-read/want-write code; the TLS connection released).
  int accept_until(const TlsContext& ctx, int fd, int64_t deadline_ms);
  // Hands the TLS connection over (to the per-descriptor table, which outlives this record on a
  // kept connection); the record becomes empty. Release it with tls_release.
  SSL* release();
  // Bytes read, 0 at the end of input (close notification, or want-read/want-write), -1 on failure.
  ssize_t read(void* buf, size_t size);
  // Sends the close notification and releases the TLS connection; idempotent.
  void shutdown();

  bool active() const { return active_; }
  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool active_ = false;
  CPtr<SSL, SSL_free> ssl_;
};

// The event-driven handshake: the connection loops step it as the client's flights arrive, so a
// handshake in progress holds no thread and the loops run them in turn as nginx's workers do.
//
//   SSL* ssl = tls_session_new(tls_context(), fd);   // fd made non-blocking; null: printed
//   switch (tls_handshake_step(ssl)) { ... }          // again on each readiness
enum class TlsStep {
  kDone,       // established: application data may follow
  kWantRead,   // waits for the client's next bytes
  kWantWrite,  // the socket is full: wait for room
  kFailed,     // printed; the session is unusable (release it without a notification)
};
// A server session bound to `fd`, which is made non-blocking. Null when the context is inactive
// or no session could be made (printed).
SSL* tls_session_new(const TlsContext& ctx, int fd);
// One round of the server handshake; kDone at once on an established session.
TlsStep tls_handshake_step(SSL* ssl);
// Runs the handshake to its end or to `deadline_ms` (CLOCK_MONOTONIC), waiting with poll. 0 when
// done; -1 on failure or time-out (printed, a time-out with the library's want code).
int tls_handshake_until(SSL* ssl, int fd, int64_t deadline_ms);
bool tls_established(SSL* ssl);
// A handshake cut by its deadline: printed as the failure it is (want-read code), like one that
// timed out on a worker.
void tls_handshake_expired(SSL* ssl);

// Reads (or peeks) through `ssl` on its non-blocking socket `fd`, waiting for data up to
// `deadline_ms` (CLOCK_MONOTONIC; 0: one attempt, no wait). Bytes read; 0 after the peer's close
// notification; -1 on failure (a close without notification too), or with errno EAGAIN when
// nothing came in time.
ssize_t tls_read_until(SSL* ssl, int fd, void* buf, size_t size, int64_t deadline_ms, bool peek);
// One non-blocking write through `ssl`: bytes taken (all of them, as one or more records), or -1
// with errno EAGAIN when the socket is full (call again with the same bytes once it has room) or
// EPIPE when the session failed.
ssize_t tls_write_some(SSL* ssl, const void* buf, size_t size);
// Every byte of the range through `ssl` on its non-blocking socket: a full socket (or a key update's
// read) is waited for, and `stall_ms` without progress gives up. 0, or -1 (the error queue cleared).
int tls_write_all(SSL* ssl, const void* buf, size_t len, long stall_ms);
// Pieces through `ssl`, gathered into records of up to 16 KiB (a per-thread buffer): an answer's
// head pieces and a body that fits leave as one record and one write. A piece that does not fit the
// rest of the buffer (a large body) is written in place.
struct iovec;
int tls_write_iov(SSL* ssl, const struct iovec* iov, int cnt, long stall_ms);
// Decrypted or buffered bytes the kernel no longer shows: the socket may be quiet while a request
// already waits here.
bool tls_has_pending(SSL* ssl);
// Close notification (one non-blocking attempt: the peer is not waited for), then frees `ssl`.
// Null is ignored.
void tls_release(SSL* ssl);

// The process's context, set up by start-up.
TlsContext& tls_context();
// Whether the main port speaks TLS: the process context was set up. Fixed for the run.
bool tls_active();
// Start-up's form: prints "ℹ️ TLS disabled in config" and returns 0 when `enabled` is 0.
int tls_setup(int enabled, const TlsSettings& s);
