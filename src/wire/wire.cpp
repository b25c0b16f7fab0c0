#include "wire/wire.h"

#include "common/clock.h"
#include "core/config.h"
#include "tls/tls.h"
#include "wire/answer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr char kServerLines[] = "X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n";
// The connection table: zeroed static storage, so entries never touched cost no memory.
Conn g_conns[kMaxConns];
// Set once at start-up: with TLS off the send paths cost one predictable branch.
std::atomic<bool> g_tls_active{false};

constexpr char kCloseLine[] = "Connection: close\r\n";
constexpr char kKeepLine[] = "Connection: keep-alive\r\n";

// Offset of a whole head line starting with `name` (case as the server writes it), or npos.
size_t find_line(std::string_view head, std::string_view name) {
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (head.compare(at + 1, name.size(), name) == 0) return at + 1;
  }
  return std::string_view::npos;
}

// An answer whose end the client can tell without the close: a length, or a status without a body.
bool framed(const Answer& a, std::string_view head) {
  const int c = a.code();
  return a.length_at() != std::string_view::npos || (c >= 100 && c < 200) || c == 204 || c == 304 ||
         find_line(head, "Content-Length:") != std::string_view::npos;
}

// "HTTP/1.x NNN" at the start of raw bytes: the status of a relayed answer.
void note_raw_status(Conn& c, const char* p, size_t len) {
  if (c.sent_status != 0 || len < 12 || memcmp(p, "HTTP/1.", 7) != 0 || p[8] != ' ') return;
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (p[i] < '0' || p[i] > '9') return;
    code = code * 10 + (p[i] - '0');
  }
  c.sent_status = code;
}

void sleep_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

// A peer that stops reading must not hold a worker forever: a full socket is retried in 1 ms steps,
// and client_timeout_ms (12 s by default) without any progress gives up, as a blocking send with the
// connection's send time-out would.
long stall_limit_ms() {
  return cfg().client_timeout_ms;
}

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
        long now = monotonic_ms();
        if (stall_since < 0) stall_since = now;
        if (now - stall_since < stall_limit_ms()) {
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

// The TLS session serving the connection, when TLS is active and it has one.
SSL* tls_for(const Conn& c) {
  return g_tls_active.load(std::memory_order_relaxed) ? c.tls : nullptr;
}

}  // namespace

void wire_set_tls_active(bool on) {
  g_tls_active.store(on, std::memory_order_relaxed);
}

void wire_end_sending(Conn& c) {
  if (tls_for(c) == nullptr) shutdown(c.fd(), SHUT_WR);
}

Conn& conn_at(int fd) {
  return g_conns[fd];
}

int Conn::fd() const {
  return static_cast<int>(this - g_conns);
}

void conn_reset(Conn& c) {
  c = Conn{};
}

int send_all(Conn& c, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  note_raw_status(c, p, len);
  if (SSL* ssl = tls_for(c)) return tls_write_all(ssl, p, len, stall_limit_ms());
  iovec iov{const_cast<char*>(p), len};
  return send_iov_all(c.fd(), &iov, 1);
}

namespace {

// Appends head[from, to) to `iov`, leaving out the line at `skip` (npos: none) of `skip_len` bytes.
int put_head(iovec* iov, int cnt, std::string_view head, size_t from, size_t to, size_t skip,
             size_t skip_len) {
  if (skip != std::string_view::npos && skip >= from && skip < to) {
    if (skip > from) iov[cnt++] = {const_cast<char*>(head.data() + from), skip - from};
    from = skip + skip_len;
  }
  if (to > from) iov[cnt++] = {const_cast<char*>(head.data() + from), to - from};
  return cnt;
}

// The answer's pieces (head with its length and connection lines, server lines, blank line, body)
// into `iov` (10 entries); `length_line` (48 bytes) holds the rendered length. Settles the keep-alive
// state as the answer leaves, so a second call for the same answer builds the same pieces.
int answer_iov(Conn& c, const Answer& a, iovec* iov, char* length_line) {
  std::string_view head = a.head();
  std::string_view body = a.omit_body ? std::string_view() : a.body();
  // Keep-alive: the connection line is settled here, so engines keep building their documented forms.
  size_t skip = std::string_view::npos;
  const char* conn_line = nullptr;
  if (c.persist != Persist::kOff) {
    if (c.persist == Persist::kKeep && !framed(a, head)) c.persist = Persist::kClose;
    size_t existing = find_line(head, "Connection:");
    if (c.persist == Persist::kKeep) {
      if (existing != std::string_view::npos &&
          head.compare(existing, sizeof kCloseLine - 1, kCloseLine) == 0)
        skip = existing;
      if (c.http10) conn_line = kKeepLine;
    } else if (existing == std::string_view::npos) {
      conn_line = kCloseLine;
    }
  }
  const size_t skip_len = sizeof kCloseLine - 1;
  int cnt = 0;
  size_t at = a.length_at();
  if (at != std::string_view::npos && at <= head.size()) {
    int n = snprintf(length_line, 48, "Content-Length: %zu\r\n", a.body().size());
    cnt = put_head(iov, cnt, head, 0, at, skip, skip_len);
    iov[cnt++] = {length_line, static_cast<size_t>(n)};
    cnt = put_head(iov, cnt, head, at, head.size(), skip, skip_len);
  } else {
    cnt = put_head(iov, cnt, head, 0, head.size(), skip, skip_len);
  }
  if (conn_line) iov[cnt++] = {const_cast<char*>(conn_line), strlen(conn_line)};
  if (a.server_headers) iov[cnt++] = {const_cast<char*>(kServerLines), sizeof kServerLines - 1};
  iov[cnt++] = {const_cast<char*>("\r\n"), 2};
  if (!body.empty()) iov[cnt++] = {const_cast<char*>(body.data()), body.size()};
  return cnt;
}

int send_answer_flags(Conn& c, const Answer& a, int flags) {
  if (a.empty()) return -1;
  c.note_status(a.code());
  char length_line[48];
  iovec iov[10];
  const int cnt = answer_iov(c, a, iov, length_line);
  if (SSL* ssl = tls_for(c)) return tls_write_iov(ssl, iov, cnt, stall_limit_ms());
  // One gathered write for the whole answer: a body in a cache segment leaves without a copy.
  return send_iov_all(c.fd(), iov, cnt, flags);
}

size_t iov_total(const iovec* iov, int cnt) {
  size_t total = 0;
  for (int k = 0; k < cnt; ++k) total += iov[k].iov_len;
  return total;
}

}  // namespace

int send_answer_nowait(Conn& c, const Answer& a, AnswerProgress* p) {
  *p = AnswerProgress{};
  if (a.empty()) return -1;
  c.note_status(a.code());
  const int fd = c.fd();
  char length_line[48];
  iovec iov[10];
  const int cnt = answer_iov(c, a, iov, length_line);
  p->total = iov_total(iov, cnt);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(cnt);
  for (;;) {
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      p->sent = static_cast<size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int send_answer_finish(Conn& c, const Answer& a, AnswerProgress* p, int wait_ms) {
  const int fd = c.fd();
  char length_line[48];
  iovec iov[10];
  const int cnt = answer_iov(c, a, iov, length_line);
  if (iov_total(iov, cnt) != p->total) return -1;  // not the answer that was started
  // Skips what already left.
  int first = 0;
  for (size_t skip = p->sent; first < cnt && skip > 0;) {
    if (skip >= iov[first].iov_len) {
      skip -= iov[first++].iov_len;
      continue;
    }
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + skip;
    iov[first].iov_len -= skip;
    skip = 0;
  }
  msghdr msg{};
  msg.msg_iov = iov + first;
  msg.msg_iovlen = static_cast<size_t>(cnt - first);
  const long deadline = monotonic_ms() + wait_ms;
  while (p->sent < p->total) {
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p->sent += static_cast<size_t>(n);
      for (size_t done = static_cast<size_t>(n); msg.msg_iovlen > 0 && done > 0;) {
        if (done >= msg.msg_iov[0].iov_len) {
          done -= msg.msg_iov[0].iov_len;
          ++msg.msg_iov;
          --msg.msg_iovlen;
          continue;
        }
        msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + done;
        msg.msg_iov[0].iov_len -= done;
        done = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const long left = deadline - monotonic_ms();
    pollfd pf{fd, POLLOUT, 0};
    const int r = left > 0 ? poll(&pf, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  }
  return 0;
}

int send_answer(Conn& c, const Answer& a) {
  return send_answer_flags(c, a, 0);
}

int send_answer_more(Conn& c, const Answer& a) {
  return send_answer_flags(c, a, MSG_MORE);
}
