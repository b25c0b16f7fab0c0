#include "admin/admin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "admin/admin_auth.h"
#include "admin/admin_routes.h"
#include "common/fd.h"
#include "core/config.h"
#include "core/runtime.h"
#include "wire/answer.h"
#include "wire/request.h"
#include "wire/listen.h"
#include "wire/wire.h"

namespace {

constexpr int kBacklog = 10;
constexpr size_t kRequestCap = 65536;  // one request, NUL-terminated
constexpr size_t kMaxMethod = 47;
constexpr size_t kMaxPath = 511;
// A silent client only holds a waiting slot; one that trickles its request holds the thread at most
// this long after its accept.
constexpr int kReadDeadlineMs = 5000;
constexpr int kSendTimeoutSeconds = 5;
constexpr int kAcceptPollMs = 1000;  // how soon a cleared running flag is noticed
constexpr int kMaxPending = 16;      // accepted connections waiting for their first bytes

struct Pending {
  int fd;
  std::chrono::steady_clock::time_point accepted;
};

// The prefix with blanks removed. Taken afresh per request because a reload may set a new one.
size_t clean_prefix(char* out, size_t cap) {
  size_t n = 0;
  for (const char* p = admin_prefix(); *p && n + 1 < cap; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') out[n++] = *p;
  out[n] = '\0';
  return n;
}

// The header lines of `raw`: after the request line, up to and including the CRLF that ends the
// last one (`blank_at` is where the blank line starts); everything after the request line when no
// blank line arrived.
std::string_view header_block(std::string_view raw, size_t blank_at) {
  size_t line_end = raw.find("\r\n");
  if (line_end == std::string_view::npos) return {};
  size_t start = line_end + 2;
  size_t end = blank_at == std::string_view::npos ? raw.size() : blank_at + 2;
  return start < end ? raw.substr(start, end - start) : std::string_view();
}

// Content-Length of the header lines (any letter case), 0 when absent or unreadable.
size_t content_length(std::string_view headers) {
  std::string_view v;
  if (!find_header(headers, "content-length", &v)) return 0;
  char digits[32];  // more digits saturate strtoul all the same
  size_t n = v.size() < sizeof(digits) - 1 ? v.size() : sizeof(digits) - 1;
  memcpy(digits, v.data(), n);
  digits[n] = '\0';
  return strtoul(digits, nullptr, 10);
}

long ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Reads one request into `buf`: until the head and its Content-Length body arrived, the buffer is
// full, the peer stops sending, or the deadline (counted from `t0`, the accept) passes. Returns the bytes
// read (0: nothing came).
size_t read_request(int fd, char* buf, size_t cap, std::chrono::steady_clock::time_point t0) {
  size_t len = 0;
  while (len + 1 < cap) {
    long left = kReadDeadlineMs - ms_since(t0);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd, buf + len, cap - 1 - len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    std::string_view got(buf, len);
    size_t blank_at = got.find("\r\n\r\n");
    if (blank_at != std::string_view::npos &&
        len - (blank_at + 4) >= content_length(header_block(got, blank_at)))
      break;
  }
  buf[len] = '\0';
  return len;
}

// The refused request was never read: closing on unread bytes would reset the connection and
// could discard the answer before the client reads it. Half-close, then swallow the rest briefly.
void drain_after_answer(int fd) {
  shutdown(fd, SHUT_WR);
  static char sink[4096];
  auto t0 = std::chrono::steady_clock::now();
  constexpr long kDrainMs = 200;
  for (long left = kDrainMs; left > 0; left = kDrainMs - ms_since(t0)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (recv(fd, sink, sizeof(sink), 0) <= 0) break;
  }
}

// Next white-space separated word of `s` from `pos`.
std::string_view next_word(std::string_view s, size_t& pos) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t start = s.find_first_not_of(kBlank, pos);
  if (start == std::string_view::npos) {
    pos = s.size();
    return {};
  }
  size_t end = s.find_first_of(kBlank, start);
  if (end == std::string_view::npos) end = s.size();
  pos = end;
  return s.substr(start, end - start);
}

// Answers one request of an allowed peer whose first bytes have arrived.
void serve(int fd, std::chrono::steady_clock::time_point accepted) {
  // Single admin thread: one static buffer serves every connection in turn.
  static char buf[kRequestCap];
  size_t len = read_request(fd, buf, sizeof(buf), accepted);
  if (len == 0) return;
  Answer a;
  admin_answer(std::string_view(buf, len), &a);
  send_answer(fd, a);
}

}  // namespace

void admin_answer(std::string_view raw, Answer* a) {
  if (!admin_authorized(raw, cfg().admin_secret)) return a->error(401, "Unauthorized");

  size_t pos = 0;
  std::string_view method = next_word(raw, pos);
  std::string_view path = next_word(raw, pos);
  if (path.size() > kMaxPath) return a->error(414, "URI Too Long");
  char prefix[64];
  size_t prefix_len = clean_prefix(prefix, sizeof(prefix));
  Endpoint endpoint = nullptr;
  std::string_view route;
  if (method.size() <= kMaxMethod && path.size() >= prefix_len && path.compare(0, prefix_len, prefix) == 0) {
    route = path.substr(prefix_len);
    endpoint = admin_find_route(method, route);
  }
  if (!endpoint) return a->error(404, "Not Found");

  size_t blank_at = raw.find("\r\n\r\n");
  EndpointRequest req;
  req.method = method;
  req.path = route;
  req.headers = header_block(raw, blank_at);
  req.has_body = blank_at != std::string_view::npos;
  if (req.has_body) req.body = raw.substr(blank_at + 4);
  endpoint(req, a);
}

void admin_server_run() {
  const int port = cfg().admin_port;
  char prefix[64];
  clean_prefix(prefix, sizeof(prefix));
  printf("Admin server listening on port %d - %s\n", port, prefix);
  fflush(stdout);

  Fd listener(open_listener(INADDR_ANY, port, kBacklog, {}, "admin "));
  if (listener.get() < 0) return;

  // Requests are answered one at a time, but accepted connections wait here until their first
  // bytes arrive: a silent client (or a browser's speculative connection) holds a slot, never the
  // thread. Slots time out after the read deadline; when all are taken the oldest is dropped.
  Pending pending[kMaxPending];
  int pending_count = 0;
  while (vk_running()) {
    pollfd fds[1 + kMaxPending];
    fds[0] = {listener.get(), POLLIN, 0};
    for (int i = 0; i < pending_count; ++i) fds[1 + i] = {pending[i].fd, POLLIN, 0};
    int r = poll(fds, static_cast<nfds_t>(1 + pending_count), kAcceptPollMs);
    if (r < 0 && errno != EINTR) break;

    // Serve the ready ones first (their slots are compacted below), then accept.
    int kept = 0;
    for (int i = 0; i < pending_count; ++i) {
      Pending& p = pending[i];
      if (r > 0 && (fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) {
        Fd conn(p.fd);
        serve(conn.get(), p.accepted);
      } else if (ms_since(p.accepted) >= kReadDeadlineMs) {
        close(p.fd);
      } else {
        pending[kept++] = p;
      }
    }
    pending_count = kept;

    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    char peer_text[INET_ADDRSTRLEN] = "unknown";
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof(peer_text));
    if (!admin_ip_allowed(peer_text)) {
      Fd conn(fd);
      Answer a;
      a.error(403, "Forbidden");
      send_answer(conn.get(), a);
      drain_after_answer(conn.get());
      continue;
    }
    if (pending_count == kMaxPending) {
      close(pending[0].fd);
      memmove(&pending[0], &pending[1], sizeof(Pending) * (kMaxPending - 1));
      --pending_count;
    }
    pending[pending_count++] = {fd, std::chrono::steady_clock::now()};
  }
  for (int i = 0; i < pending_count; ++i) close(pending[i].fd);
}

void admin_server_start() {
  std::thread(admin_server_run).detach();
}
