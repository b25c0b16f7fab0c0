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
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cache/shm_cache.h"
#include "common/fd.h"
#include "core/config.h"
#include "wire/wire.h"

namespace {

constexpr size_t kMaxPathUsed = 2047;  // request path characters used
constexpr size_t kMaxFullPath = 3071;  // root + path
constexpr size_t kTlsChunk = 16384;    // TLS body chunks
constexpr int kCompressedTtl = 3600;   // lifetime of a body compressed on the fly
constexpr int kSendTimeoutMs = 12000;  // matches the connection's send time-out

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
  return poll(&p, 1, kSendTimeoutMs) > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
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

void send_body_plain(int fd, int file, off_t start, int64_t length) {
  block_sigpipe_on_this_thread();
  off_t off = start;
  int64_t left = length;
  while (left > 0) {
    ssize_t n = sendfile(fd, file, &off, static_cast<size_t>(left > (1 << 30) ? (1 << 30) : left));
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_writable(fd)) continue;
    return;  // 0 (file shrank) or an error: the transfer stops
  }
}

void send_body_tls(int fd, SSL* tls, int file, off_t start, int64_t length) {
  block_sigpipe_on_this_thread();
  if (lseek(file, start, SEEK_SET) < 0) return;
  char buf[kTlsChunk];
  int64_t left = length;
  while (left > 0) {
    ssize_t n = read(file, buf, static_cast<size_t>(left > (int64_t)sizeof buf ? (int64_t)sizeof buf : left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (send_tls(fd, tls, buf, static_cast<size_t>(n)) != 0) return;
    left -= n;
  }
}

void send_compressed(int fd, const char* type, const char* body, size_t len, bool head_only) {
  char head[512];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nContent-Encoding: gzip\r\n"
                   "Connection: close\r\n\r\n",
                   type, len);
  send_head_body(fd, head, static_cast<size_t>(n), head_only ? nullptr : body, head_only ? 0 : len);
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

int sp(char* out, size_t cap, size_t used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int sp(char* out, size_t cap, size_t used, const char* fmt, ...) {
  if (used >= cap) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + used, cap - used, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  return static_cast<size_t>(n) >= cap - used ? static_cast<int>(cap - used - 1) : n;
}

}  // namespace

bool static_accepts_gzip(std::string_view raw) {
  size_t at = raw.find("Accept-Encoding:");
  if (at == std::string_view::npos) return false;
  std::string_view v = raw.substr(at + 16);
  size_t end = v.find("\r\n");
  if (end != std::string_view::npos) v = v.substr(0, end);
  if (v.size() < 4) return false;
  for (size_t i = 0; i + 4 <= v.size(); ++i) {
    if (strncasecmp(v.data() + i, "gzip", 4) == 0) return true;
  }
  return false;
}

bool static_parse_range(std::string_view raw, int64_t size, ByteRange* out) {
  size_t at = raw.find("Range:");
  if (at == std::string_view::npos) return false;
  // The range is read from its own header line only.
  std::string_view v = raw.substr(at + 6);
  size_t eol = v.find_first_of("\r\n");
  if (eol != std::string_view::npos) v = v.substr(0, eol);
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

void serve_file(int fd, SSL* tls, std::string_view path, std::string_view method, const StaticOptions& m,
                std::string_view raw) {
  if (m.root[0] == '\0') {
    send_error(fd, 500, "file_root not configured");
    return;
  }
  char full[kMaxFullPath + 1 + 512];  // room for "/<index name>" and ".gz"
  switch (static_build_path(m.root, path, full, kMaxFullPath + 1)) {
    case PathCheck::kForbidden:
      send_error(fd, 403, "Forbidden");
      return;
    case PathCheck::kTooLong:
      send_error(fd, 414, "URI too long");
      return;
    case PathCheck::kOk:
      break;
  }
  size_t root_len = strlen(m.root);
  size_t full_len = strlen(full);
  // Path below the root, without its leading "/" ("." for the root itself).
  auto rel_of = [&]() -> const char* {
    const char* r = full + root_len;
    while (*r == '/') ++r;
    return *r ? r : ".";
  };

  Fd root_fd(open(m.root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) {
    send_error(fd, 404, "Not Found");
    return;
  }
  Fd file(open_beneath(root_fd.get(), m.root, rel_of()));
  if (file.get() < 0) {
    if (errno == EXDEV || errno == ELOOP) {
      send_error(fd, 403, "Forbidden");
    } else {
      send_error(fd, 404, "Not Found");
    }
    return;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    send_error(fd, 500, "Internal error");
    return;
  }

  if (S_ISDIR(st.st_mode)) {
    file.reset();
    bool found = false;
    const char* list = m.index;
    while (*list && !found) {
      const char* comma = strchr(list, ',');
      size_t len = comma ? static_cast<size_t>(comma - list) : strlen(list);
      const char* name = list;
      while (len > 0 && *name == ' ') {
        ++name;
        --len;
      }
      // Room for "/name" and a later ".gz" suffix.
      if (len > 0 && full_len + 1 + len + 4 <= sizeof full) {
        snprintf(full + full_len, sizeof full - full_len, "/%.*s", static_cast<int>(len), name);
        Fd cand(open_beneath(root_fd.get(), m.root, rel_of()));
        struct stat cst;
        if (cand.get() >= 0 && fstat(cand.get(), &cst) == 0 && S_ISREG(cst.st_mode)) {
          file.reset(cand.release());
          st = cst;
          full_len = strlen(full);
          found = true;
        } else {
          full[full_len] = '\0';
        }
      }
      list = comma ? comma + 1 : name + len;
    }
    if (!found) {
      if (m.directory_listing) {
        send_error(fd, 501, "Directory listing not implemented");
      } else {
        send_error(fd, 403, "Directory listing denied");
      }
      return;
    }
  } else if (!S_ISREG(st.st_mode)) {
    send_error(fd, 403, "Forbidden");
    return;
  }

  std::string_view served(full, full_len);
  std::string_view name = last_component(served);
  if (!m.allow_hidden && !name.empty() && name[0] == '.') {
    send_error(fd, 403, "Forbidden");
    return;
  }

  // The type follows the name of the file served (an index file's own name; for a ".gz" sibling,
  // the name it stands for).
  const char* type = m.mime_override[0] ? m.mime_override : static_mime_type(name);
  bool head_only = method == "HEAD";
  bool gzip_sibling = false;
  char sibling_name[300];

  if (m.gzip == 1 && static_accepts_gzip(raw)) {
    char key[600];
    int key_len = snprintf(key, sizeof key, "gzip:%s:%ld:%ld", full, static_cast<long>(st.st_mtime),
                           static_cast<long>(st.st_size));
    memcpy(full + full_len, ".gz", 4);
    Fd gz(open_beneath(root_fd.get(), m.root, rel_of()));
    full[full_len] = '\0';
    struct stat gst;
    if (gz.get() >= 0 && fstat(gz.get(), &gst) == 0 && S_ISREG(gst.st_mode)) {
      file.reset(gz.release());
      st = gst;
      gzip_sibling = true;
      snprintf(sibling_name, sizeof sibling_name, "%.*s.gz", static_cast<int>(name.size()), name.data());
    } else if (on_the_fly_allowed(name, st.st_size)) {
      // Keys the cache cannot hold whole are not cached: a cut key could name another file's body.
      bool cacheable = key_len > 0 && static_cast<size_t>(key_len) < sizeof(shm_format::Entry::key);
      if (cacheable) {
        CacheLease lease = cache_lookup(key);
        if (lease.valid) {
          if (lease.length >= 1) {
            send_compressed(fd, type, lease.data, lease.length, head_only);
            cache_release(&lease);
            return;
          }
          cache_release(&lease);
        }
      }
      size_t zlen = 0;
      Buffer z = gzip_file(file.get(), st.st_size, &zlen);
      if (z) {
        if (cacheable) {
          CacheMeta meta{};
          meta.status = 200;
          meta.encoding = shm_format::kEncGzip;
          cache_store(key, z.get(), zlen, kCompressedTtl, &meta);
        }
        send_compressed(fd, type, z.get(), zlen, head_only);
        return;
      }
    }
  }

  ByteRange range{0, static_cast<int64_t>(st.st_size) - 1};
  bool partial = !gzip_sibling && m.range == 1 && static_parse_range(raw, st.st_size, &range);

  char etag[64];
  snprintf(etag, sizeof etag, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
           static_cast<unsigned long>(st.st_size));
  char last_modified[64];
  format_http_date(st.st_mtime, last_modified, sizeof last_modified);
  int max_age = m.ttl >= 1 ? m.ttl : 3600;

  char head[2048];
  size_t n = 0;
  if (raw.find(etag) != std::string_view::npos) {
    n += sp(
        head, sizeof head, n,
        "HTTP/1.1 304 Not Modified\r\nETag: %s\r\nLast-Modified: %s\r\nCache-Control: public, max-age=%d\r\n"
        "Connection: close\r\n\r\n",
        etag, last_modified, max_age);
    send_with_server_headers(fd, head, n);
    return;
  }

  long long length = partial ? range.end - range.start + 1 : static_cast<long long>(st.st_size);
  if (partial) {
    n += sp(head, sizeof head, n,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
            "Content-Range: bytes %lld-%lld/%lld\r\n",
            type, length, static_cast<long long>(range.start), static_cast<long long>(range.end),
            static_cast<long long>(st.st_size));
  } else {
    n += sp(head, sizeof head, n, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n", type,
            length);
  }
  n += sp(head, sizeof head, n,
          "Accept-Ranges: bytes\r\nLast-Modified: %s\r\nETag: %s\r\nCache-Control: public, max-age=%d\r\n",
          last_modified, etag, max_age);
  if (gzip_sibling) n += sp(head, sizeof head, n, "Content-Encoding: gzip\r\n");
  if (m.force_download == 1 || strcmp(m.disposition, "attachment") == 0) {
    std::string_view fname = gzip_sibling ? std::string_view(sibling_name) : name;
    n += sp(head, sizeof head, n, "Content-Disposition: attachment; filename=\"%.*s\"\r\n",
            static_cast<int>(fname.size()), fname.data());
  } else if (m.disposition[0] != '\0') {
    n += sp(head, sizeof head, n, "Content-Disposition: %s\r\n", m.disposition);
  }
  n += sp(head, sizeof head, n, "Connection: close\r\n\r\n");
  if (head_only || length <= 0) {
    send_with_server_headers(fd, head, n);
    return;
  }
  if (tls) {
    if (send_with_server_headers(fd, head, n) != 0) return;
    send_body_tls(fd, tls, file.get(), range.start, length);
  } else {
    if (send_head_more(fd, head, n) != 0) return;
    send_body_plain(fd, file.get(), range.start, length);
  }
}
