#include "tls/tls.h"
#include "common/clock.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned char kSessionIdContext[] = "velkora";

// Owner-only is the expectation for a private key; refusing a wider one would break deployments
// that work today, so it is a warning.
void warn_key_permissions(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    std::fprintf(stderr, "⚠️ Private key %s is readable by other users\n", path);
}

// Waits until `fd` is ready for what the library asked for (want-read or want-write), or the
// deadline passes. A hang-up or error counts as ready: the next library call reports it.
bool wait_for(int fd, int ssl_err, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    const int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

int TlsContext::setup(const TlsSettings& s) {
  if (ctx_) {
    std::printf("ℹ️ TLS already initialized\n");
    return 0;
  }
  std::printf("🔍 Initializing OpenSSL...\n");
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  std::printf("🔍 Creating SSL context...\n");
  CPtr<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    std::fprintf(stderr, "❌ Failed to create SSL context\n");
    ERR_print_errors_fp(stderr);
    return -1;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // No automatic flush: it walks the whole cache every 255 handshakes. A full cache drops its
  // oldest session on each insert, and a lookup refuses an expired one, so the size stays bounded.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  SSL_CTX_set_session_id_context(ctx.get(), kSessionIdContext, sizeof kSessionIdContext - 1);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // Each record in one read instead of its header and then its body: the readers never count on
  // the socket alone (they ask tls_has_pending), so bytes read ahead are never stranded.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // One TLS 1.3 ticket per handshake instead of the library's two: a client resumes with one, and
  // each ticket costs an encryption and a record.
  SSL_CTX_set_num_tickets(ctx.get(), 1);

  const char* cert = s.cert_file ? s.cert_file : "";
  const char* key = s.key_file ? s.key_file : "";
  std::printf("🔍 Loading certificate: %s\n", cert);
  std::fflush(stdout);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1) {
    std::fprintf(stderr, "❌ Failed to load certificate: %s\n", cert);
    ERR_print_errors_fp(stderr);
    return -1;
  }
  std::printf("🔍 Loading private key: %s\n", key);
  std::fflush(stdout);
  // The key is read on its own first: the library's own load refuses a key of another
  // certificate as a load failure, which would hide the mismatch behind the wrong message.
  CPtr<EVP_PKEY, EVP_PKEY_free> pkey;
  if (FilePtr f{std::fopen(key, "r")}) pkey.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!pkey) {
    std::fprintf(stderr, "❌ Failed to load private key: %s\n", key);
    ERR_print_errors_fp(stderr);
    return -1;
  }
  warn_key_permissions(key);
  std::printf("🔍 Checking certificate and key match...\n");
  std::fflush(stdout);
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx.get()), pkey.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    std::fprintf(stderr, "❌ Certificate and key do not match\n");
    ERR_clear_error();
    return -1;
  }
  if (s.ciphers && s.ciphers[0]) {
    if (SSL_CTX_set_cipher_list(ctx.get(), s.ciphers) == 1) {
      std::printf("🔍 Cipher suite set: %s\n", s.ciphers);
    } else {
      std::fprintf(stderr, "⚠️ Failed to set cipher suite: %s\n", s.ciphers);
      ERR_clear_error();
    }
  }
  ctx_ = std::move(ctx);
  std::printf("✅ TLS initialized (OpenSSL)\n");
  std::fflush(stdout);
  return 0;
}

int TlsConn::accept(const TlsContext& ctx, int fd) {
  shutdown();
  fd_ = fd;
  if (!ctx.active()) return 0;
  active_ = true;
  ssl_.reset(SSL_new(ctx.get()));
  if (!ssl_) {
    std::fprintf(stderr, "❌ Failed to create SSL object\n");
    ERR_clear_error();
    active_ = false;
    return -1;
  }
  SSL_set_fd(ssl_.get(), fd);
  SSL_set_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
  const int r = SSL_accept(ssl_.get());
  if (r == 1) return 0;
  const int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
  std::fprintf(stderr, "❌ SSL handshake failed: %d\n", err);
  ERR_print_errors_fp(stderr);
  // No close notification for a session that never began.
  ssl_.reset();
  active_ = false;
  return -1;
}

int TlsConn::accept_until(const TlsContext& ctx, int fd, int64_t deadline_ms) {
  shutdown();
  fd_ = fd;
  if (!ctx.active()) return 0;
  ssl_.reset(tls_session_new(ctx, fd));
  if (!ssl_) return -1;
  active_ = true;
  if (tls_handshake_until(ssl_.get(), fd, deadline_ms) == 0) return 0;
  ssl_.reset();
  active_ = false;
  return -1;
}

SSL* TlsConn::release() {
  active_ = false;
  return ssl_.release();
}

ssize_t TlsConn::read(void* buf, size_t size) {
  if (!active_ || !ssl_) return recv(fd_, buf, size, 0);
  const int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = SSL_read(ssl_.get(), buf, want);
  if (n > 0) return n;
  const int err = SSL_get_error(ssl_.get(), n);
  if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
  ERR_clear_error();
  return -1;
}

void TlsConn::shutdown() {
  if (ssl_) {
    // One call sends our close notification; the peer's answer is not waited for.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    ssl_.reset();
  }
  active_ = false;
}

SSL* tls_session_new(const TlsContext& ctx, int fd) {
  if (!ctx.active()) return nullptr;
  // An accepted socket carries no other status flag, so one call sets the mode without reading it.
  if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) return nullptr;
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) {
    std::fprintf(stderr, "❌ Failed to create SSL object\n");
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  return ssl;
}

TlsStep tls_handshake_step(SSL* ssl) {
  if (SSL_is_init_finished(ssl)) return TlsStep::kDone;
  const int r = SSL_do_handshake(ssl);
  if (r == 1) return TlsStep::kDone;
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  std::fprintf(stderr, "❌ SSL handshake failed: %d\n", err);
  ERR_print_errors_fp(stderr);
  return TlsStep::kFailed;
}

int tls_handshake_until(SSL* ssl, int fd, int64_t deadline_ms) {
  for (;;) {
    const TlsStep st = tls_handshake_step(ssl);
    if (st == TlsStep::kDone) return 0;
    if (st == TlsStep::kFailed) return -1;
    const int want = st == TlsStep::kWantWrite ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ;
    if (wait_for(fd, want, deadline_ms)) continue;
    // A time-out is reported with its want-read/want-write code, as the library left it.
    std::fprintf(stderr, "❌ SSL handshake failed: %d\n", want);
    ERR_clear_error();
    return -1;
  }
}

bool tls_established(SSL* ssl) {
  return SSL_is_init_finished(ssl) == 1;
}

void tls_handshake_expired(SSL* ssl) {
  if (ssl != nullptr && !SSL_is_init_finished(ssl))
    std::fprintf(stderr, "❌ SSL handshake failed: %d\n", SSL_ERROR_WANT_READ);
}

ssize_t tls_read_until(SSL* ssl, int fd, void* buf, size_t size, int64_t deadline_ms, bool peek) {
  const int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  for (;;) {
    const int n = peek ? SSL_peek(ssl, buf, want) : SSL_read(ssl, buf, want);
    if (n > 0) return n;
    const int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (deadline_ms != 0 && wait_for(fd, err, deadline_ms)) continue;
      errno = EAGAIN;
      return -1;
    }
    // The queue is per thread and SSL_get_error reads it: a stale entry would fail the next call.
    ERR_clear_error();
    errno = ECONNRESET;
    return -1;
  }
}

ssize_t tls_write_some(SSL* ssl, const void* buf, size_t size) {
  const int want = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  const int n = SSL_write(ssl, buf, want);
  if (n > 0) return n;
  const int err = SSL_get_error(ssl, n);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  errno = EPIPE;
  return -1;
}

bool tls_has_pending(SSL* ssl) {
  return SSL_has_pending(ssl) == 1;
}

void tls_release(SSL* ssl) {
  if (ssl == nullptr) return;
  // Non-blocking socket: the alert goes out when there is room, and the peer's own close
  // notification is not waited for.
  if (!(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

TlsContext& tls_context() {
  static TlsContext ctx;
  return ctx;
}

bool tls_active() {
  return tls_context().active();
}

int tls_setup(int enabled, const TlsSettings& s) {
  if (!enabled) {
    std::printf("ℹ️ TLS disabled in config\n");
    return 0;
  }
  return tls_context().setup(s);
}

namespace {

// Waits for room (want-write) or input (want-read, a key update), as a stalled plain send does.
bool write_wait(SSL* ssl, int err, long stall_since, long stall_ms) {
  const long left = stall_ms - (monotonic_ms() - stall_since);
  if (left <= 0) return false;
  pollfd p{SSL_get_fd(ssl), static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  const int r = poll(&p, 1, static_cast<int>(left));
  return r > 0 || (r < 0 && errno == EINTR);
}

constexpr size_t kTlsRecord = 16384;
thread_local char t_tls_out[kTlsRecord];

}  // namespace

int tls_write_all(SSL* ssl, const void* buf, size_t len, long stall_ms) {
  const char* p = static_cast<const char*>(buf);
  long stall_since = -1;
  while (len > 0) {
    int chunk = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    int n = SSL_write(ssl, p, chunk);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      stall_since = -1;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (stall_since < 0) stall_since = monotonic_ms();
      if (write_wait(ssl, err, stall_since, stall_ms)) continue;
    }
    ERR_clear_error();  // per-thread queue: a stale entry would fail this thread's next call
    return -1;
  }
  return 0;
}

int tls_write_iov(SSL* ssl, const struct iovec* iov, int cnt, long stall_ms) {
  size_t used = 0;
  for (int k = 0; k < cnt; ++k) {
    const char* p = static_cast<const char*>(iov[k].iov_base);
    const size_t len = iov[k].iov_len;
    if (len <= kTlsRecord - used) {
      memcpy(t_tls_out + used, p, len);
      used += len;
      continue;
    }
    if (used > 0 && tls_write_all(ssl, t_tls_out, used, stall_ms) != 0) return -1;
    used = 0;
    if (tls_write_all(ssl, p, len, stall_ms) != 0) return -1;
  }
  return used > 0 ? tls_write_all(ssl, t_tls_out, used, stall_ms) : 0;
}
