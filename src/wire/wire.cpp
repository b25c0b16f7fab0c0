#include "wire/wire.h"

#include "core/config.h"
#include "wire/answer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kServerHeaders[] = "\r\nX-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0";
constexpr size_t kServerHeadersLen = sizeof(kServerHeaders) - 1;
constexpr char kServerLines[] = "X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n";
constexpr int kMaxTlsFd = 65535;

thread_local bool t_server_headers_added = false;

// Each entry is written only by the worker owning that descriptor; atomics keep readers on other
// threads (admin, tests) free of torn reads.
std::atomic<SSL*> g_tls_table[kMaxTlsFd + 1];

void sleep_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A peer that stops reading must not hold a worker forever: a full socket is retried in 1 ms steps,
// and 12 s without any progress (the connection's send time-out; a blocking send with that time-out
// ends the same way) gives up.
constexpr long kStallMs = 12000;

// Sends every byte of the pieces on a plain socket, continuing after short writes. `iov` is consumed.
int send_iov_all(int fd, iovec* iov, int cnt, int flags = 0) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(cnt);
  while (msg.msg_iovlen > 0 && msg.msg_iov[0].iov_len == 0) {
    ++msg.msg_iov;
    --msg.msg_iovlen;
  }
  long stall_since = -1;
  while (msg.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        long now = now_ms();
        if (stall_since < 0) stall_since = now;
        if (now - stall_since < kStallMs) {
          sleep_us(1000);
          continue;
        }
      }
      return -1;
    }
    stall_since = -1;
    size_t sent = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov[0].iov_len) {
      sent -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen == 0) break;
    msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + sent;
    msg.msg_iov[0].iov_len -= sent;
  }
  return 0;
}

// The TLS connection serving `fd`, when TLS is on and the descriptor has one.
SSL* tls_for(int fd) {
  if (fd < 0 || fd > kMaxTlsFd || !cfg().tls_enabled) return nullptr;
  return g_tls_table[fd].load(std::memory_order_acquire);
}

// One TLS write of the whole range, retrying on want-read/write every 1 ms.
int tls_write_all(SSL* ssl, const char* p, size_t len) {
  while (len > 0) {
    int chunk = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    int n = SSL_write(ssl, p, chunk);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      sleep_us(1000);
      continue;
    }
    return -1;
  }
  return 0;
}

}  // namespace

void wire_reset_server_headers_flag() {
  t_server_headers_added = false;
}

void wire_set_tls(int fd, SSL* ssl) {
  if (fd >= 0 && fd <= kMaxTlsFd) g_tls_table[fd].store(ssl, std::memory_order_release);
}

SSL* wire_get_tls(int fd) {
  return (fd >= 0 && fd <= kMaxTlsFd) ? g_tls_table[fd].load(std::memory_order_acquire) : nullptr;
}

int send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  if (SSL* ssl = tls_for(fd)) return tls_write_all(ssl, p, len);
  iovec iov{const_cast<char*>(p), len};
  return send_iov_all(fd, &iov, 1);
}

int send_if_any(int fd, const void* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  return send_all(fd, data, len);
}

int send_tls(int fd, SSL* ssl, const void* data, size_t len) {
  if (ssl == nullptr || !cfg().tls_enabled) return send_if_any(fd, data, len);
  const char* p = static_cast<const char*>(data);
  int retries = 0;
  while (len > 0) {
    int chunk = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    int n = SSL_write(ssl, p, chunk);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      retries = 0;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && ++retries < 100000) {
      sleep_us(100);
      continue;
    }
    return -1;
  }
  return 0;
}

int send_with_server_headers_flag(int fd, const void* data, size_t len, bool* flag) {
  if (flag == nullptr || *flag || data == nullptr) return send_all(fd, data, len);
  return send_head_body_with_server_headers(fd, data, len, nullptr, 0, flag);
}

namespace {

int send_head_body_flags(int fd, const void* head, size_t head_len, const void* body, size_t body_len,
                         bool* flag, int flags) {
  const char* p = static_cast<const char*>(head);
  const void* hit = (flag != nullptr && !*flag && p != nullptr && head_len >= 4)
                        ? memmem(p, head_len, "\r\n\r\n", 4)
                        : nullptr;
  iovec iov[4];
  int cnt = 0;
  if (hit == nullptr) {
    iov[cnt++] = {const_cast<char*>(p), p ? head_len : 0};
  } else {
    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - p);
    if (i > 0) iov[cnt++] = {const_cast<char*>(p), i};
    iov[cnt++] = {const_cast<char*>(kServerHeaders), kServerHeadersLen};
    iov[cnt++] = {const_cast<char*>(p + i), head_len - i};  // i < head_len: the terminator is in range
    *flag = true;
  }
  if (body != nullptr && body_len > 0) iov[cnt++] = {const_cast<void*>(body), body_len};

  if (SSL* ssl = tls_for(fd)) {
    for (int k = 0; k < cnt; ++k) {
      if (tls_write_all(ssl, static_cast<const char*>(iov[k].iov_base), iov[k].iov_len) != 0) return -1;
    }
    return 0;
  }
  // One gathered write for the whole answer; a short write continues with the rest.
  return send_iov_all(fd, iov, cnt, flags);
}

}  // namespace

int send_head_body_with_server_headers(int fd, const void* head, size_t head_len, const void* body,
                                       size_t body_len, bool* flag) {
  return send_head_body_flags(fd, head, head_len, body, body_len, flag, 0);
}

int send_head_more(int fd, const void* head, size_t head_len) {
  return send_head_body_flags(fd, head, head_len, nullptr, 0, &t_server_headers_added, MSG_MORE);
}

int send_head_body(int fd, const void* head, size_t head_len, const void* body, size_t body_len) {
  return send_head_body_with_server_headers(fd, head, head_len, body, body_len, &t_server_headers_added);
}

int send_with_server_headers(int fd, const void* data, size_t len) {
  return send_with_server_headers_flag(fd, data, len, &t_server_headers_added);
}

int send_error(int fd, int code, const char* text) {
  char buf[512];
  if (text == nullptr) text = "";
  int n =
      snprintf(buf, sizeof buf, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\n\r\n%s\n", code, text, text);
  if (n < 0) return -1;
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  return send_if_any(fd, buf, len);
}

int send_json_ok(int fd, const char* body, size_t len) {
  char head[128];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
                   static_cast<int>(len));
  if (send_if_any(fd, head, static_cast<size_t>(n)) != 0) return -1;
  return send_if_any(fd, body, len);
}

int write_json_ok(int fd, const char* body) {
  if (body == nullptr) body = "";
  size_t len = strlen(body);
  char head[128];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n", len);
  if (send(fd, head, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) return -1;
  if (len > 0 && send(fd, body, len, MSG_NOSIGNAL) < 0) return -1;
  return 0;
}

int write_json_ok_sized(int fd, const char* body, size_t len) {
  if (body == nullptr || len == 0) return send_error(fd, 500, "Empty response");
  constexpr char kFmt[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n";
  char head[128];
  int hn = snprintf(head, sizeof head, kFmt, len);
  size_t total = static_cast<size_t>(hn) + len;
  char* buf = static_cast<char*>(malloc(total));
  if (buf == nullptr) return send_error(fd, 500, "Memory error");
  memcpy(buf, head, static_cast<size_t>(hn));
  memcpy(buf + hn, body, len);
  ssize_t n = send(fd, buf, total, MSG_NOSIGNAL);
  free(buf);
  return n < 0 ? -1 : 0;
}

int send_answer(int fd, const Answer& a) {
  if (a.empty()) return -1;
  std::string_view head = a.head();
  std::string_view body = a.omit_body ? std::string_view() : a.body();
  char length_line[48];
  iovec iov[6];
  int cnt = 0;
  size_t at = a.length_at();
  if (at != std::string_view::npos && at <= head.size()) {
    int n = snprintf(length_line, sizeof length_line, "Content-Length: %zu\r\n", a.body().size());
    iov[cnt++] = {const_cast<char*>(head.data()), at};
    iov[cnt++] = {length_line, static_cast<size_t>(n)};
    iov[cnt++] = {const_cast<char*>(head.data() + at), head.size() - at};
  } else {
    iov[cnt++] = {const_cast<char*>(head.data()), head.size()};
  }
  if (a.server_headers) iov[cnt++] = {const_cast<char*>(kServerLines), sizeof kServerLines - 1};
  iov[cnt++] = {const_cast<char*>("\r\n"), 2};
  if (!body.empty()) iov[cnt++] = {const_cast<char*>(body.data()), body.size()};

  if (SSL* ssl = tls_for(fd)) {
    for (int k = 0; k < cnt; ++k) {
      if (tls_write_all(ssl, static_cast<const char*>(iov[k].iov_base), iov[k].iov_len) != 0) return -1;
    }
    return 0;
  }
  // One gathered write for the whole answer: a body in a cache segment leaves without a copy.
  return send_iov_all(fd, iov, cnt);
}
