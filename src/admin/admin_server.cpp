#include "admin/admin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 10;
constexpr size_t kRequestCap = 65536;  // one request, NUL-terminated
constexpr size_t kMaxMethod = 47;
constexpr size_t kMaxPath = 511;
constexpr int kAcceptPollMs = 1000;  // how soon a cleared running flag is noticed
// Connections in progress. Each is read and written without blocking, so a slow or silent client
// holds its slot, never the thread; when all are taken a newcomer replaces the oldest reader.
constexpr int kMaxSlots = 16;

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

// True once the head and the body its Content-Length announces have arrived.
bool request_complete(std::string_view got) {
  size_t blank_at = got.find("\r\n\r\n");
  return blank_at != std::string_view::npos &&
         got.size() - (blank_at + 4) >= content_length(header_block(got, blank_at));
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

// The answer as the bytes send_answer would write. Admin answers are small and rare, so one copy
// buys a write that can stop at a full socket and resume on the next poll. Admin answers carry no
// server lines.
std::string render(const Answer& a) {
  std::string_view head = a.head();
  std::string_view body = a.omit_body ? std::string_view() : a.body();
  std::string out;
  out.reserve(head.size() + 48 + body.size());
  size_t at = a.length_at();
  if (at != std::string_view::npos && at <= head.size()) {
    char line[48];
    int n = snprintf(line, sizeof line, "Content-Length: %zu\r\n", a.body().size());
    out.append(head.substr(0, at)).append(line, static_cast<size_t>(n)).append(head.substr(at));
  } else {
    out.append(head);
  }
  out.append("\r\n").append(body);
  return out;
}

long ms_until(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  return ms < 0 ? 0 : static_cast<long>(ms);
}

// A peer outside the allowed addresses gets the refusal if the socket takes it at once, and the
// connection is closed: nothing of it is read or waited for. Whatever it already sent is read
// first (without waiting) so the close is a FIN after the answer rather than a reset.
void refuse_peer(int fd) {
  Answer a;
  a.error(403, "Forbidden");
  std::string bytes = render(a);
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  char sink[4096];
  (void)recv(fd, sink, sizeof sink, MSG_DONTWAIT);
}

// One connection in progress: reading its request, then writing its answer. Time-outs are
// client_timeout_ms: a request not whole by then is dropped unanswered, an answer not taken by
// then is abandoned.
struct Slot {
  Fd fd;
  Clock::time_point accepted;
  Clock::time_point deadline;
  char* in = nullptr;  // kRequestCap bytes, owned by the server
  size_t in_len = 0;
  bool writing = false;
  std::string out;
  size_t out_done = 0;

  bool open() const { return fd.get() >= 0; }
  void finish() {
    fd.reset();
    in_len = 0;
    writing = false;
    out.clear();
    out.shrink_to_fit();
    out_done = 0;
  }
};

Clock::time_point deadline_from(Clock::time_point t) {
  return t + std::chrono::milliseconds(cfg().client_timeout_ms);
}

// Sends what the socket takes; the slot ends when all is sent or the peer fails.
void write_some(Slot& s) {
  while (s.out_done < s.out.size()) {
    ssize_t n = send(s.fd.get(), s.out.data() + s.out_done, s.out.size() - s.out_done, MSG_NOSIGNAL);
    if (n > 0) {
      s.out_done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  s.finish();
}

void answer_slot(Slot& s, Clock::time_point now) {
  s.in[s.in_len] = '\0';
  Answer a;
  admin_answer(std::string_view(s.in, s.in_len), &a, s.fd.get());
  s.out = render(a);
  s.out_done = 0;
  s.writing = true;
  s.deadline = deadline_from(now);
  write_some(s);
}

// Reads what has arrived; answers once the request is whole, the buffer is full or the peer
// stopped sending (what was read is then the request).
void read_some(Slot& s, Clock::time_point now) {
  for (;;) {
    ssize_t n = recv(s.fd.get(), s.in + s.in_len, kRequestCap - 1 - s.in_len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 || (n == 0 && s.in_len == 0)) return s.finish();
    if (n == 0) return answer_slot(s, now);
    s.in_len += static_cast<size_t>(n);
    if (s.in_len + 1 == kRequestCap || request_complete(std::string_view(s.in, s.in_len)))
      return answer_slot(s, now);
  }
}

// The slot a new connection takes: a free one, else the oldest still reading (a slot writing an
// answer is left to finish). nullptr when every slot is writing.
Slot* take_slot(Slot* slots) {
  Slot* oldest = nullptr;
  for (int i = 0; i < kMaxSlots; ++i) {
    if (!slots[i].open()) return &slots[i];
    if (!slots[i].writing && (!oldest || slots[i].accepted < oldest->accepted)) oldest = &slots[i];
  }
  if (oldest) oldest->finish();
  return oldest;
}

void accept_ready(int listener, Slot* slots) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int raw = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: none left; EMFILE and the like: try again on the next poll
    }
    Fd conn(raw);
    char peer_text[INET_ADDRSTRLEN] = "unknown";
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof(peer_text));
    if (!admin_ip_allowed(peer_text)) {
      refuse_peer(conn.get());
      continue;
    }
    Slot* s = take_slot(slots);
    if (!s) continue;  // every slot is busy answering: this one is closed
    Clock::time_point now = Clock::now();
    s->fd.reset(conn.release());
    s->accepted = now;
    s->deadline = deadline_from(now);
  }
}

}  // namespace

void admin_answer(std::string_view raw, Answer* a, int fd) {
  const ConfigPin config_pin;  // the record this operation reads stays valid until it ends
  if (!admin_authorized(raw, cfg().admin_secret)) return a->error(401, "Unauthorized");

  size_t pos = 0;
  std::string_view method = next_word(raw, pos);
  std::string_view path = next_word(raw, pos);
  size_t blank_at = raw.find("\r\n\r\n");
  std::string_view head = header_block(raw, blank_at);
  if (!admin_host_allowed(head, cfg().admin_host)) return a->error(403, "Host not allowed");
  if (!admin_same_origin(method, head)) return a->error(403, "Cross-site request refused");

  if (path.size() > kMaxPath) return a->error(414, "URI Too Long");
  char prefix[64];
  size_t prefix_len = clean_prefix(prefix, sizeof(prefix));
  Endpoint endpoint = nullptr;
  bool decode = false;
  std::string_view route;
  if (method.size() <= kMaxMethod && path.size() >= prefix_len && path.compare(0, prefix_len, prefix) == 0) {
    route = path.substr(prefix_len);
    endpoint = admin_find_route(method, route, &decode);
  }
  if (!endpoint) return a->error(404, "Not Found");

  // The query of a decoding route reaches the endpoint percent-decoded ("key=a%20b" names "a b").
  // A decoded NUL would cut the text the endpoint hands on and name another entry.
  char decoded[kMaxPath + 1];
  size_t q = route.find('?');
  if (decode && q != std::string_view::npos) {
    memcpy(decoded, route.data(), q + 1);
    size_t n = percent_decode(route.substr(q + 1), decoded + q + 1, sizeof(decoded) - q - 1);
    if (memchr(decoded, '\0', q + 1 + n)) return a->error(400, "Invalid query");
    route = std::string_view(decoded, q + 1 + n);
  }

  EndpointRequest req;
  req.method = method;
  req.path = route;
  req.headers = head;
  req.has_body = blank_at != std::string_view::npos;
  if (req.has_body) req.body = raw.substr(blank_at + 4);
  req.fd = fd;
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
  int flags = fcntl(listener.get(), F_GETFL);
  fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);

  // Request buffers live as long as the thread; pages are touched only by requests that need them.
  std::unique_ptr<char[]> buffers(new char[kMaxSlots * kRequestCap]);
  Slot slots[kMaxSlots];
  for (int i = 0; i < kMaxSlots; ++i) slots[i].in = buffers.get() + i * kRequestCap;

  while (vk_running()) {
    pollfd fds[1 + kMaxSlots];
    Slot* polled[kMaxSlots];
    nfds_t n = 0;
    fds[n++] = {listener.get(), POLLIN, 0};
    Clock::time_point now = Clock::now();
    long wait_ms = kAcceptPollMs;
    for (Slot& s : slots) {
      if (!s.open()) continue;
      polled[n - 1] = &s;
      fds[n++] = {s.fd.get(), static_cast<short>(s.writing ? POLLOUT : POLLIN), 0};
      long left = ms_until(s.deadline, now);
      if (left < wait_ms) wait_ms = left;
    }
    int r = poll(fds, n, static_cast<int>(wait_ms));
    if (r < 0 && errno != EINTR) break;

    now = Clock::now();
    for (nfds_t i = 1; i < n; ++i) {
      Slot& s = *polled[i - 1];
      if (r > 0 && fds[i].revents) {
        if (s.writing)
          write_some(s);
        else
          read_some(s, now);
      }
      if (s.open() && now >= s.deadline) s.finish();  // unfinished by its time-out: dropped
    }
    if (r > 0 && (fds[0].revents & POLLIN)) accept_ready(listener.get(), slots);
  }
}

void admin_server_start() {
  std::thread(admin_server_run).detach();
}
