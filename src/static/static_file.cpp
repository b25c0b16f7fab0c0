// Static file serving for "file" rules.
//
// Path safety: the request path is checked (no "..", no "//" prefix, no NUL, must start with "/"),
// and the file is then opened relative to the rule's root with openat2(RESOLVE_BENEATH), so neither
// ".." nor a symlink can lead outside the root whatever the path checks miss.
#include "static/static_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cache/shm_cache.h"
#include "common/fd.h"
#include "core/config.h"
#include "wire/answer.h"
#include "wire/request.h"
#include "wire/wire.h"

namespace {

constexpr size_t kMaxPathUsed = 2047;  // request path characters used
constexpr size_t kMaxFullPath = 3071;  // root + path
constexpr size_t kTlsChunk = 16384;    // TLS body chunks
constexpr int kCompressedTtl = 3600;   // lifetime of a body compressed on the fly

// Opens `rel` below the directory `dir_fd`; resolution may not leave it (".." or symlinks).
// RESOLVE_BENEATH refuses every absolute symlink, even one that points back inside the root, so
// such a refusal (and a kernel without openat2) is settled by comparing the real path of the opened
// file with the real path of the root.
int open_beneath(int dir_fd, const char* root, const char* rel) {
  open_how how{};
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused as not a regular file).
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EXDEV)) return static_cast<int>(fd);

  char real_root[PATH_MAX], real_file[PATH_MAX];
  int file = openat(dir_fd, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return -1;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", file);
  ssize_t n = readlink(proc, real_file, sizeof real_file - 1);
  if (n < 0 || !realpath(root, real_root)) {
    close(file);
    errno = EACCES;
    return -1;
  }
  real_file[n] = '\0';
  size_t rl = strlen(real_root);
  bool inside = strncmp(real_file, real_root, rl) == 0 &&
                (real_file[rl] == '\0' || real_file[rl] == '/' || (rl == 1 && real_root[0] == '/'));
  if (!inside) {
    close(file);
    errno = EXDEV;
    return -1;
  }
  return file;
}

// Rule roots stay open per worker thread, so a request opens only its file. A root is compared with
// its path (device and inode) at most once a second, and at once when a file is not found beneath
// it: a root replaced or removed on disk is reopened (or refused) without a restart. Per thread, so
// the lookup takes no lock; a retiring worker's descriptors close with the thread.
struct RootSlot {
  char path[sizeof StaticOptions::root] = {};
  Fd dir;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t checked_ms = 0;
};
constexpr int kRootSlots = 8;
constexpr int64_t kRootCheckMs = 1000;
thread_local RootSlot t_roots[kRootSlots];
thread_local unsigned t_root_next = 0;

int64_t coarse_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // vDSO: no system call
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Opens (or reopens) the slot's directory; false when the root is missing or not a directory.
bool root_open(RootSlot& s, int64_t now) {
  s.dir.reset(open(s.path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (s.dir.get() < 0 || fstat(s.dir.get(), &st) != 0) {
    s.dir.reset();
    return false;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.checked_ms = now;
  return true;
}

// The open root directory for `root`, -1 when it cannot be opened. `recheck`: compare with the path
// now (a lookup below it failed).
int root_dir(const char* root, bool recheck) {
  const int64_t now = coarse_ms();
  RootSlot* s = nullptr;
  for (RootSlot& r : t_roots) {
    if (r.path[0] != '\0' && strcmp(r.path, root) == 0) {
      s = &r;
      break;
    }
  }
  if (s == nullptr) {
    s = &t_roots[t_root_next++ % kRootSlots];
    snprintf(s->path, sizeof s->path, "%s", root);
    s->dir.reset();
  }
  if (s->dir.get() < 0) return root_open(*s, now) ? s->dir.get() : -1;
  if (!recheck && now - s->checked_ms < kRootCheckMs) return s->dir.get();
  struct stat st;
  if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    s->dir.reset();
    return -1;
  }
  s->checked_ms = now;
  if (st.st_dev == s->dev && st.st_ino == s->ino) return s->dir.get();
  return root_open(*s, now) ? s->dir.get() : -1;
}

std::string_view last_component(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void format_http_date(time_t t, char* out, size_t cap) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  snprintf(out, cap, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Waits until the socket can take more data; false on time-out or error.
bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // The connection's send time-out (client_timeout_ms) bounds each wait for room.
  return poll(&p, 1, cfg().client_timeout_ms) > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// sendfile has no MSG_NOSIGNAL: a client that goes away in the middle of a body would raise SIGPIPE
// and end the process. The worker thread blocks it once (a pending SIGPIPE of a blocked thread is
// never delivered); the write then just fails with EPIPE and the transfer stops.
void block_sigpipe_on_this_thread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void send_body_plain(Conn& c, int file, off_t start, int64_t length) {
  block_sigpipe_on_this_thread();
  off_t off = start;
  int64_t left = length;
  while (left > 0) {
    ssize_t n = sendfile(c.fd(), file, &off, static_cast<size_t>(left > (1 << 30) ? (1 << 30) : left));
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_writable(c.fd())) continue;
    c.must_close();  // 0 (file shrank) or an error: the transfer stops, the body is short
    return;
  }
}

void send_body_tls(Conn& c, int file, off_t start, int64_t length) {
  block_sigpipe_on_this_thread();
  if (lseek(file, start, SEEK_SET) < 0) return;
  char buf[kTlsChunk];
  int64_t left = length;
  while (left > 0) {
    ssize_t n = read(file, buf, static_cast<size_t>(left > (int64_t)sizeof buf ? (int64_t)sizeof buf : left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || send_all(c, buf, static_cast<size_t>(n)) != 0) {  // through the descriptor's TLS connection
      c.must_close();
      return;
    }
    left -= n;
  }
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Reads the whole file and gzips it in one finishing call (level 1, gzip wrapper). Null on any
// failure; the caller then answers uncompressed.
Buffer gzip_file(int file, int64_t size, size_t* out_len) {
  Buffer in(static_cast<char*>(malloc(static_cast<size_t>(size))));
  if (!in) return nullptr;
  int64_t got = 0;
  while (got < size) {
    ssize_t n = pread(file, in.get() + got, static_cast<size_t>(size - got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += n;
  }
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  uLong bound = deflateBound(&zs, static_cast<uLong>(size));
  Buffer out(static_cast<char*>(malloc(bound)));
  if (!out) return nullptr;
  zs.next_in = reinterpret_cast<Bytef*>(in.get());
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.get());
  zs.avail_out = static_cast<uInt>(bound);
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return nullptr;
  *out_len = zs.total_out;
  return out;
}

// Files too large for memory, or too large to be worth a cache entry, are sent uncompressed.
bool on_the_fly_allowed(std::string_view name, int64_t size) {
  if (size <= 0 || static_type_precompressed(name)) return false;
  int64_t limit_mb = cfg().cache_max_object_size_mb;
  if (limit_mb <= 0) return false;
  if (size > limit_mb * 1024 * 1024) return false;
  return size < static_cast<int64_t>(UINT32_MAX);  // zlib takes 32-bit lengths in one call
}

// ---- Request headers ----

// The header lines of `headers` (the lines after the request line) up to the blank line: the first
// CR LF CR LF, where the reader also ends the head. What follows is a body, never headers.
std::string_view head_lines(std::string_view headers) {
  if (headers.substr(0, 2) == "\r\n") return {};  // the blank line comes first: no header lines
  size_t blank = headers.find("\r\n\r\n");
  return blank == std::string_view::npos ? headers : headers.substr(0, blank + 2);
}

// The rest of the first header line that begins with `name` ("Range:", exact case), up to its line
// end. Only whole lines count, so "If-Range:" or "X-Range:" is not a Range header.
bool header_line_value(std::string_view headers, std::string_view name, std::string_view* value) {
  std::string_view head = head_lines(headers);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line =
        head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, name.size()) == name) {
      *value = line.substr(name.size());
      return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Whether the If-None-Match header lists `etag` (weak comparison: a "W/" prefix on either side is
// ignored) or is "*". Only that header counts: the tag elsewhere in the request means nothing.
bool etag_matches(std::string_view head, std::string_view etag) {
  std::string_view list;
  if (!find_header(head, "if-none-match", &list)) return false;
  auto opaque = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  const std::string_view want = opaque(etag);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || opaque(item) == want) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// ---- Answers of fixed form ----

// Every refusal is the plain error form, without the server's header lines.
void send_fixed_error(Conn& c, int code, const char* text) {
  Answer a;
  a.error(code, text);
  send_answer(c, a);
}

struct Validators {
  char etag[64];
  char last_modified[64];
  int max_age;
};

void make_validators(const struct stat& st, const StaticOptions& m, Validators* v) {
  snprintf(v->etag, sizeof v->etag, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
           static_cast<unsigned long>(st.st_size));
  format_http_date(st.st_mtime, v->last_modified, sizeof v->last_modified);
  v->max_age = m.ttl >= 1 ? m.ttl : 3600;
}

// The 304 and the file answers carry the server's header lines; only the error forms go without.
void build_not_modified(Answer* a, const Validators& v) {
  a->status(304);
  a->line_printf("ETag: %s", v.etag);
  a->line_printf("Last-Modified: %s", v.last_modified);
  a->line_printf("Cache-Control: public, max-age=%d", v.max_age);
  a->line("Connection: close");
  a->server_headers = true;
}

void send_not_modified(Conn& c, const Validators& v) {
  Answer a;
  build_not_modified(&a, v);
  send_answer(c, a);
}

// A gzip body from memory (the cache segment or a fresh buffer), sent in place; no validators.
void send_compressed(Conn& c, const char* type, std::string_view body, bool head_only) {
  Answer a;
  a.status(200);
  a.type(type);
  a.content_length();
  a.line("Content-Encoding: gzip");
  a.line("Vary: Accept-Encoding");  // a shared cache downstream must not give it to every client
  a.line("Connection: close");
  a.body_view(body);
  a.server_headers = true;
  a.omit_body = head_only;
  send_answer(c, a);
}

// ---- The steps of serve_file ----

// Why a request is not served: the answer is the error form with this code and text.
struct Refusal {
  int code;
  const char* text;
};

bool refuse(Refusal* why, int code, const char* text) {
  *why = {code, text};
  return false;
}

// The file a request resolves to.
struct Target {
  int root = -1;  // the root directory (O_PATH, borrowed from t_roots): index names and siblings too
  Fd file;
  struct stat st = {};
  char full[kMaxFullPath + 1 + 512];  // root + path; room for "/<index name>" and ".gz"
  size_t full_len = 0;
  size_t root_len = 0;

  // Path below the root, without its leading "/" ("." for the root itself).
  const char* rel() const {
    const char* r = full + root_len;
    while (*r == '/') ++r;
    return *r ? r : ".";
  }
  std::string_view name() const { return last_component({full, full_len}); }
};

// True when a component of `path` starts with "." (".git/config", ".env"): hidden directories are
// refused like hidden files, whether or not they exist.
bool hidden_component(std::string_view path) {
  for (size_t i = 0; i + 1 < path.size(); ++i)
    if (path[i] == '/' && path[i + 1] == '.') return true;
  return !path.empty() && path[0] == '.';
}

// Root, path checks, open and status.
bool open_target(const StaticOptions& m, std::string_view path, Target* t, Refusal* why) {
  if (m.root[0] == '\0') return refuse(why, 500, "file_root not configured");
  if (!m.allow_hidden && hidden_component(path)) return refuse(why, 403, "Forbidden");
  switch (static_build_path(m.root, path, t->full, kMaxFullPath + 1)) {
    case PathCheck::kForbidden:
      return refuse(why, 403, "Forbidden");
    case PathCheck::kTooLong:
      return refuse(why, 414, "URI too long");
    case PathCheck::kOk:
      break;
  }
  t->root_len = strlen(m.root);
  t->full_len = strlen(t->full);
  t->root = root_dir(m.root, false);
  if (t->root < 0) return refuse(why, 404, "Not Found");
  t->file.reset(open_beneath(t->root, m.root, t->rel()));
  if (t->file.get() < 0 && errno == ENOENT) {
    // The root may have been replaced since it was opened: look again before refusing.
    t->root = root_dir(m.root, true);
    if (t->root < 0) return refuse(why, 404, "Not Found");
    t->file.reset(open_beneath(t->root, m.root, t->rel()));
  }
  if (t->file.get() < 0) {
    if (errno == EXDEV || errno == ELOOP) return refuse(why, 403, "Forbidden");
    return refuse(why, 404, "Not Found");
  }
  if (fstat(t->file.get(), &t->st) != 0) return refuse(why, 500, "Internal error");
  return true;
}

// A directory becomes its first index file that opens as a regular file; no listing is generated.
bool resolve_index(const StaticOptions& m, Target* t, Refusal* why) {
  t->file.reset();
  const char* list = m.index;
  while (*list) {
    const char* comma = strchr(list, ',');
    size_t len = comma ? static_cast<size_t>(comma - list) : strlen(list);
    const char* name = list;
    while (len > 0 && *name == ' ') {
      ++name;
      --len;
    }
    // Room for "/name" and a later ".gz" suffix.
    if (len > 0 && t->full_len + 1 + len + 4 <= sizeof t->full) {
      snprintf(t->full + t->full_len, sizeof t->full - t->full_len, "/%.*s", static_cast<int>(len), name);
      Fd cand(open_beneath(t->root, m.root, t->rel()));
      struct stat cst;
      if (cand.get() >= 0 && fstat(cand.get(), &cst) == 0 && S_ISREG(cst.st_mode)) {
        t->file.reset(cand.release());
        t->st = cst;
        t->full_len = strlen(t->full);
        return true;
      }
      t->full[t->full_len] = '\0';
    }
    list = comma ? comma + 1 : name + len;
  }
  if (m.directory_listing) return refuse(why, 501, "Directory listing not implemented");
  return refuse(why, 403, "Directory listing denied");
}

// Steps from the request path to an open regular file that may be served.
bool resolve_file(const StaticOptions& m, std::string_view path, Target* t, Refusal* why) {
  if (!open_target(m, path, t, why)) return false;
  if (S_ISDIR(t->st.st_mode)) {
    if (!resolve_index(m, t, why)) return false;
  } else if (!S_ISREG(t->st.st_mode)) {
    return refuse(why, 403, "Forbidden");
  }
  std::string_view name = t->name();
  if (!m.allow_hidden && !name.empty() && name[0] == '.') return refuse(why, 403, "Forbidden");
  return true;
}

// Swaps the target's file for its regular ".gz" sibling when there is one; `full` keeps naming the
// requested file.
bool open_gzip_sibling(const StaticOptions& m, Target* t) {
  memcpy(t->full + t->full_len, ".gz", 4);
  Fd gz(open_beneath(t->root, m.root, t->rel()));
  t->full[t->full_len] = '\0';
  struct stat gst;
  if (gz.get() < 0 || fstat(gz.get(), &gst) != 0 || !S_ISREG(gst.st_mode)) return false;
  t->file.reset(gz.release());
  t->st = gst;
  return true;
}

// Answers from the compressed body kept under `key`, or compresses the file once, keeps the result
// and answers with it. False when neither worked: the plain file is sent instead.
bool send_compressed_file(Conn& c, const Target& t, const char* key, int key_len, const char* type,
                          bool head_only) {
  // Keys the cache cannot hold whole are not cached: a cut key could name another file's body.
  bool cacheable = key_len > 0 && static_cast<size_t>(key_len) < sizeof(shm_format::Entry::key);
  if (cacheable) {
    CacheLease lease = cache_lookup(key);
    if (lease.valid) {
      if (lease.length >= 1) {
        send_compressed(c, type, std::string_view(lease.data, lease.length), head_only);
        cache_release(&lease);
        return true;
      }
      cache_release(&lease);
    }
  }
  size_t zlen = 0;
  Buffer z = gzip_file(t.file.get(), t.st.st_size, &zlen);
  if (!z) return false;
  if (cacheable) {
    CacheMeta meta{};
    meta.status = 200;
    meta.encoding = shm_format::kEncGzip;
    cache_store(key, z.get(), zlen, kCompressedTtl, &meta);
  }
  send_compressed(c, type, std::string_view(z.get(), zlen), head_only);
  return true;
}

enum class GzipStep { kPlain, kSibling, kAnswered };

// gzip for clients that take it: a precompressed sibling (sent below like any file), else a body
// compressed on the fly (answered here).
GzipStep gzip_step(Conn& c, const StaticOptions& m, std::string_view headers, Target* t, const char* type,
                   bool head_only) {
  if (m.gzip != 1 || !static_accepts_gzip(headers)) return GzipStep::kPlain;
  // The key names the requested file as it is now: a changed file gets a new key.
  char key[600];
  int key_len = snprintf(key, sizeof key, "gzip:%s:%ld:%ld", t->full, static_cast<long>(t->st.st_mtime),
                         static_cast<long>(t->st.st_size));
  if (open_gzip_sibling(m, t)) return GzipStep::kSibling;
  if (!on_the_fly_allowed(t->name(), t->st.st_size)) return GzipStep::kPlain;
  return send_compressed_file(c, *t, key, key_len, type, head_only) ? GzipStep::kAnswered : GzipStep::kPlain;
}

// The 200 (or, with `range`, 206) head of a file answer. The length is the file's (or the range's),
// not the answer's body: the file follows the head by sendfile.
void build_file_head(Answer* a, const StaticOptions& m, const char* type, const Validators& v,
                     const ByteRange* range, int64_t size, bool gzip_sibling, std::string_view file_name) {
  a->server_headers = true;
  if (range) {
    a->status(206);
    a->type(type);
    a->line_printf("Content-Length: %lld", static_cast<long long>(range->end - range->start + 1));
    a->line_printf("Content-Range: bytes %lld-%lld/%lld", static_cast<long long>(range->start),
                   static_cast<long long>(range->end), static_cast<long long>(size));
  } else {
    a->status(200);
    a->type(type);
    a->line_printf("Content-Length: %lld", static_cast<long long>(size));
  }
  a->line("Accept-Ranges: bytes");
  a->line_printf("Last-Modified: %s", v.last_modified);
  a->line_printf("ETag: %s", v.etag);
  a->line_printf("Cache-Control: public, max-age=%d", v.max_age);
  if (gzip_sibling) {
    a->line("Content-Encoding: gzip");
    a->line("Vary: Accept-Encoding");
  }
  if (m.force_download == 1 || strcmp(m.disposition, "attachment") == 0) {
    a->line_printf("Content-Disposition: attachment; filename=\"%.*s\"", static_cast<int>(file_name.size()),
                   file_name.data());
  } else if (m.disposition[0] != '\0') {
    a->line_printf("Content-Disposition: %s", m.disposition);
  }
  a->line("Connection: close");
}

// The head, then `length` bytes of the file from `start`: sendfile on plain connections (the head
// with MSG_MORE so it can share a segment with the start of the body), 16 KiB chunks through TLS.
void send_file_answer(Conn& c, SSL* tls, int file, const Answer& head, off_t start, int64_t length,
                      bool head_only) {
  if (head_only || length <= 0) {
    send_answer(c, head);
    return;
  }
  if (tls) {
    if (send_answer(c, head) != 0) return;
    send_body_tls(c, file, start, length);
  } else {
    if (send_answer_more(c, head) != 0) return;
    send_body_plain(c, file, start, length);
  }
}

}  // namespace

StaticInline static_file_inline(std::string_view path, std::string_view method, const StaticOptions& m,
                                std::string_view headers, Answer* a, char* body, size_t cap) {
  // Ranges and gzip (a sibling to look for, a body to compress and store) are the worker's.
  std::string_view range_value;
  if (m.range == 1 && header_line_value(headers, "Range:", &range_value)) return StaticInline::kHandOff;
  if (m.gzip == 1 && static_accepts_gzip(headers)) return StaticInline::kHandOff;
  a->server_headers = false;
  a->omit_body = false;
  a->body_view({});
  Target t;
  Refusal why{};
  if (!resolve_file(m, path, &t, &why)) {
    a->error(why.code, why.text);
    return StaticInline::kAnswer;
  }
  const std::string_view name = t.name();
  const char* type = m.mime_override[0] ? m.mime_override : static_mime_type(name);
  Validators v;
  make_validators(t.st, m, &v);
  if (etag_matches(head_lines(headers), v.etag)) {
    build_not_modified(a, v);
    return StaticInline::kAnswer;
  }
  const size_t size = static_cast<size_t>(t.st.st_size);
  build_file_head(a, m, type, v, nullptr, t.st.st_size, false, name);
  if (method == "HEAD" || size == 0) return StaticInline::kAnswer;
  if (a->head().size() + size + 256 > cap) return StaticInline::kHandOff;
  // A file that shrank since its status was taken is the worker's: it sends what there is and ends
  // the connection, as a short sendfile does. One that grew is sent at the announced length.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(t.file.get(), body + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return StaticInline::kHandOff;
    got += static_cast<size_t>(n);
  }
  a->body_view({body, size});
  return StaticInline::kAnswer;
}

bool static_accepts_gzip(std::string_view headers) {
  return accepts_coding(head_lines(headers), "gzip");
}

bool static_parse_range(std::string_view headers, int64_t size, ByteRange* out) {
  std::string_view v;
  if (!header_line_value(headers, "Range:", &v)) return false;
  size_t p = 0;
  while (p < v.size() && v[p] == ' ') ++p;
  if (v.size() - p < 6 || strncasecmp(v.data() + p, "bytes=", 6) != 0) return false;
  v = v.substr(p + 6);

  // Decimal digits at the front of `t` (saturating); `used` gets how many characters were read.
  auto number = [](std::string_view t, size_t* used) {
    int64_t n = 0;
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      int d = t[i] - '0';
      n = n > (INT64_MAX - d) / 10 ? INT64_MAX : n * 10 + d;
      ++i;
    }
    *used = i;
    return n;
  };

  bool has_start = v.empty() || v[0] != '-';
  int64_t start = 0;
  size_t used = 0;
  if (has_start) {
    size_t skip = 0;
    while (skip < v.size() && (v[skip] == ' ' || v[skip] == '\t')) ++skip;
    start = number(v.substr(skip), &used);
    used += skip;
  }
  size_t dash = v.find('-', used);
  if (dash == std::string_view::npos) return false;
  std::string_view rest = v.substr(dash + 1);
  int64_t end;
  if (rest.empty() || rest[0] == ',') {
    end = size - 1;
  } else {
    size_t n_used;  // no digits read as 0: "bytes=0-x" is the range 0-0, "bytes=5-x" none
    int64_t n = number(rest, &n_used);
    if (has_start) {
      end = n;
    } else {
      start = size - n;
      end = size - 1;
    }
  }
  if (start < 0) start = 0;
  if (end >= size) end = size - 1;
  if (end < start) return false;
  out->start = start;
  out->end = end;
  return true;
}

PathCheck static_build_path(std::string_view root, std::string_view path, char* out, size_t cap) {
  if (path.empty() || path[0] != '/' || path.find("..") != std::string_view::npos ||
      path.substr(0, 2) == "//" || path.find('\0') != std::string_view::npos) {
    return PathCheck::kForbidden;
  }
  if (root.size() + 1 > cap) return PathCheck::kTooLong;
  size_t n = root.size();
  memcpy(out, root.data(), n);
  size_t used = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i > 0 && path[i - 1] == '/') continue;
    // A path cut to fit would name another file: refuse instead.
    if (++used > kMaxPathUsed || n + 1 > kMaxFullPath || n + 1 >= cap) return PathCheck::kTooLong;
    out[n++] = path[i];
  }
  out[n] = '\0';
  return PathCheck::kOk;
}

void serve_file(Conn& c, std::string_view path, std::string_view method, const StaticOptions& m,
                std::string_view headers) {
  Target t;
  Refusal why{};
  if (!resolve_file(m, path, &t, &why)) return send_fixed_error(c, why.code, why.text);

  // The type follows the name of the file served (an index file's own name; for a ".gz" sibling,
  // the name it stands for).
  const std::string_view name = t.name();
  const char* type = m.mime_override[0] ? m.mime_override : static_mime_type(name);
  const bool head_only = method == "HEAD";
  const GzipStep gz = gzip_step(c, m, headers, &t, type, head_only);
  if (gz == GzipStep::kAnswered) return;
  const bool sibling = gz == GzipStep::kSibling;

  ByteRange range{0, static_cast<int64_t>(t.st.st_size) - 1};
  const bool partial = !sibling && m.range == 1 && static_parse_range(headers, t.st.st_size, &range);

  Validators v;
  make_validators(t.st, m, &v);
  if (etag_matches(head_lines(headers), v.etag)) return send_not_modified(c, v);

  char sibling_name[300];
  std::string_view file_name = name;  // the attachment name is that of the file actually sent
  if (sibling) {
    snprintf(sibling_name, sizeof sibling_name, "%.*s.gz", static_cast<int>(name.size()), name.data());
    file_name = sibling_name;
  }
  Answer head;
  build_file_head(&head, m, type, v, partial ? &range : nullptr, t.st.st_size, sibling, file_name);
  int64_t length = partial ? range.end - range.start + 1 : static_cast<int64_t>(t.st.st_size);
  send_file_answer(c, c.tls, t.file.get(), head, range.start, length, head_only);
}
