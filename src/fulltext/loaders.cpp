/*
 * Feeds JSON documents from a local file or an HTTP download into a full-text index, one document
 * per JSON value. A load detects the format from the head of the file, picks a whole-file,
 * streamed-array or line loader by format and size, and turns each value into plain text that goes
 * to the index under its 1-based position. A download lands in a temporary file first and then
 * takes the same path. Loads share one text buffer, one set of counters and the list of loaded
 * indexes, so a mutex held for the whole load runs them one at a time.
 */
#include "fulltext/loaders.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/printable.h"
#include "fulltext/persistence.h"

namespace {

using TokenerPtr = CPtr<json_tokener, json_tokener_free>;
using CurlPtr = CPtr<CURL, curl_easy_cleanup>;

// The format is judged from this much of the file's head, so a first object that runs past it
// leaves the format unknown.
constexpr size_t kDetectBytes = 4096;
constexpr size_t kChunk = 1 << 20;  // read size of the streamed array
constexpr int kDefaultIndexMb = 64;
constexpr uint32_t kProgressEvery = 10000;

// Loader messages go to the error stream, each flushed (start-up shows how far a long load got).
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

// The URL loader's lines go to standard output.
__attribute__((format(printf, 1, 2))) void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Names and paths come from requests: shown without control bytes.
struct Shown {
  // Used as a temporary in a say() argument, it lives until that call has returned, so the pointer
  // to text stays valid while printing.
  char text[600];
  explicit Shown(const char* s) { printable(s ? s : "", text, sizeof text); }
};

// The four characters JSON counts as whitespace, independent of the process locale.
bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Repeats short reads until n bytes are in or the file ends, so a result below n means the end of
// the file or an error after some bytes. An error gives -1 just when nothing was read; an empty
// file gives 0.
ssize_t read_full(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return got ? static_cast<ssize_t>(got) : -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The line buffer getline grows; freed once.
struct LineBuf {
  char* p = nullptr;
  size_t cap = 0;
  ~LineBuf() { std::free(p); }
};

// Removes the downloaded file whatever the load's outcome.
struct Unlinker {
  const char* path;
  ~Unlinker() { ::unlink(path); }
};

// The descriptor is borrowed: the Fd in load_url keeps ownership and closes it.
struct Sink {
  int fd;
  bool failed = false;
};

// Streams the body to the private file; a short write aborts the transfer.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t total = size * n;
  for (size_t done = 0; done < total;) {
    ssize_t w = ::write(s->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->failed = true;
      // A count other than the one libcurl handed over makes it stop the transfer with a write
      // error, so load_url never loads a truncated body.
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return total;
}

}  // namespace

// The first non-blank byte settles an array; otherwise the first '}' that meets a '{' directly or
// across one line end decides. In {"a":{"b":1}}{"c":2} the inner '}' is followed by another '}'
// and passed over, and the next one meets '{', which gives minified JSONL. A lone object has no
// such pair and stays unknown.
int ft_detect_format_bytes(const char* head, size_t len) {
  size_t i = 0;
  while (i < len && is_blank(static_cast<unsigned char>(head[i]))) ++i;
  if (i == len) return kFtUnknown;
  if (head[i] == '[') return kFtArray;
  for (size_t j = i; j + 1 < len; ++j) {
    if (head[j] != '}') continue;
    if (head[j + 1] == '{') return kFtMinifiedJsonl;
    // The bounds on j make a separator cut off by the end of the buffer count as no match instead
    // of reading past it.
    if (head[j + 1] == '\n' && j + 2 < len && head[j + 2] == '{') return kFtJsonl;
    if (head[j + 1] == '\r' && j + 3 < len && head[j + 2] == '\n' && head[j + 3] == '{') return kFtJsonl;
  }
  return kFtUnknown;
}

int ft_detect_format(const char* path) {
  if (path == nullptr) return kFtUnknown;
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kFtUnknown;
  char head[kDetectBytes];
  ssize_t got = read_full(fd.get(), head, sizeof head);
  return got <= 0 ? kFtUnknown : ft_detect_format_bytes(head, static_cast<size_t>(got));
}

// Joins the string members of the top level in their order, each followed by a space; numbers,
// nested values and nulls are left out. {"t":"ab","n":5,"u":"cd"} gives "ab cd " and returns 6. A
// result of 0 means there is nothing to index, and a non-zero cap always leaves buf
// NUL-terminated.
size_t ft_document_text(json_object* value, char* buf, size_t cap) {
  size_t n = 0;
  if (cap == 0) return 0;
  if (value != nullptr && json_object_is_type(value, json_type_object)) {
    json_object_object_foreach(value, key, member) {
      (void)key;
      // json-c hands out a JSON null as a null pointer, hence the test before the type is asked.
      if (member == nullptr || !json_object_is_type(member, json_type_string)) continue;
      size_t len = static_cast<size_t>(json_object_get_string_len(member));
      // A value that does not fit is left out whole, and later, shorter ones still get their
      // chance. With cap 8 and an empty buffer, 6 bytes fit (6 + 1 < 8) and 7 do not.
      if (n + len + 1 >= cap) continue;  // room for the value, its space and the NUL
      std::memcpy(buf + n, json_object_get_string(member), len);
      n += len;
      buf[n++] = ' ';
    }
  }
  buf[n] = '\0';
  return n;
}

// Requires a NUL at line[len], since the parser is given that byte too. Values are passed to fn as
// they are parsed, so those ahead of a broken part have already been handled when rest_failed
// turns true. The value belongs to this loop and is released after the call: fn must not keep the
// pointer.
int ft_parse_line_values(const char* line, size_t len, const std::function<void(json_object*)>& fn,
                         bool* rest_failed) {
  if (rest_failed) *rest_failed = false;
  TokenerPtr tok(json_tokener_new());
  if (!tok) {
    if (rest_failed) *rest_failed = true;
    return 0;
  }
  int parsed = 0;
  size_t at = 0;
  for (;;) {
    while (at < len && is_blank(static_cast<unsigned char>(line[at]))) ++at;
    // Keeps len - at + 1 within the int that json-c takes as a length.
    if (at >= len || len - at > INT_MAX - 1) break;
    json_tokener_reset(tok.get());
    // The length covers the NUL after the line, which ends a trailing number or literal.
    JsonPtr v(json_tokener_parse_ex(tok.get(), line + at, static_cast<int>(len - at + 1)));
    size_t used = json_tokener_get_parse_end(tok.get());
    // Failure is read from the error code because a JSON null succeeds with a null pointer. The
    // test for 0 used bytes guarantees progress; without it the loop could stay on one spot.
    if (json_tokener_get_error(tok.get()) != json_tokener_success || used == 0) {
      if (rest_failed) *rest_failed = true;
      break;
    }
    ++parsed;
    fn(v.get());
    at += used;
  }
  return parsed;
}

// Compares no more characters than a slot can hold, so a name that mark_loaded had to shorten
// still matches its own entry. Called with load_mu_ held, as is mark_loaded.
bool FtLoader::is_loaded(const char* index) const {
  for (int i = 0; i < loaded_count_; ++i)
    if (std::strncmp(loaded_[i], index, sizeof loaded_[i] - 1) == 0) return true;
  return false;
}

// A name already present is not entered twice. When the table is full the name goes unrecorded,
// and load then relies on the index's document count to skip.
void FtLoader::mark_loaded(const char* index) {
  if (loaded_count_ >= kMaxLoaded || is_loaded(index)) return;
  std::snprintf(loaded_[loaded_count_++], sizeof loaded_[0], "%s", index);
}

// Forgets the flags but leaves the indexes alone: one that still holds documents is skipped by the
// next load because of its count.
void FtLoader::loaded_reset() {
  {
    std::lock_guard<std::mutex> g(load_mu_);
    loaded_count_ = 0;
  }
  std::printf("✅ Persistence loaded flags reset\n");
}

// Turns one value into text in the shared buffer and adds it; requires load_mu_. In a dry run
// every value counts as skipped. A refused add counts in both failed and refused, so refused is a
// part of failed and the two must not be summed.
bool FtLoader::add_value(const char* index, uint32_t id, json_object* value) {
  size_t n = ft_document_text(value, text_.get(), kFtDocTextCap);
  if (n == 0 || dry_) {
    ++counts_.skipped;
    return false;
  }
  if (ft_.add(index, id, std::string_view(text_.get(), n)) != 0) {
    ++counts_.failed;
    ++counts_.refused;
    return false;
  }
  ++counts_.loaded;
  return true;
}

// Reduces the outcome to 0 or -1. A skipped load is a success, while a partial one gives -1 even
// though some documents are now in the index.
int FtLoader::load_json(const char* index, const char* path) {
  FtLoadCounts c;
  FtLoadOutcome o = load(index, path, &c);
  return o == FtLoadOutcome::kOk || o == FtLoadOutcome::kSkipped ? 0 : -1;
}

// Small arrays and small files of unknown format are parsed whole, large arrays are streamed, and
// the rest is read line by line. The two JSONL formats share one loader, so their difference shows
// just in the printed type.
int FtLoader::run_loader(const char* index, const char* path, int format, bool large, bool quiet) {
  auto mode = [&](const char* text) {
    if (!quiet) say("%s", text);
  };
  if (format == kFtArray && large) {
    // An array is streamed element by element: a line-by-line reader would see the lines of a
    // pretty-printed array, not its elements.
    mode("[LOAD_JSON] 🤖 Using streaming mode (JSON Array)\n");
    return stream_array(index, path);
  }
  // An unknown small file is tried here because load_array also accepts an object that wraps the
  // list, such as {"items":[...]}.
  if ((format == kFtArray || format == kFtUnknown) && !large) {
    mode("[LOAD_JSON] 🤖 Using fast mode (JSON Array)\n");
    return load_array(index, path);
  }
  mode("[LOAD_JSON] 🤖 Using streaming mode (JSONL)\n");
  return stream_lines(index, path);
}

FtLoadOutcome FtLoader::load(const char* index, const char* path, FtLoadCounts* counts) {
  *counts = FtLoadCounts{};
  say("[LOAD_JSON] START: index='%s', file='%s'\n", Shown(index).text, Shown(path).text);
  if (!persistence_.enabled() || index == nullptr || !*index || path == nullptr || !*path) {
    say("[LOAD_JSON] ❌ Invalid parameters\n");
    return FtLoadOutcome::kFailed;
  }
  // Held to the end of the load, since counts_, dry_, text_ and the loaded flags are shared; a
  // second load waits here.
  std::lock_guard<std::mutex> g(load_mu_);
  counts_ = FtLoadCounts{};
  dry_ = false;
  // The file is looked at first: a load of a file that is not there never reads as done, whatever
  // the index already holds.
  struct stat st;
  if (::stat(path, &st) != 0) {
    say("[LOAD_JSON] ❌ Failed to stat file: %s\n", Shown(path).text);
    return FtLoadOutcome::kFailed;
  }
  // Allocated by the first load that gets this far and kept for the later ones.
  if (!text_) {
    text_.reset(new (std::nothrow) char[kFtDocTextCap]);
    if (!text_) return FtLoadOutcome::kFailed;
  }
  int format = ft_detect_format(path);
  bool large = static_cast<uint64_t>(st.st_size) > kFtStreamThreshold;
  bool already = is_loaded(index);
  uint32_t docs = already ? 0 : ft_.doc_count(index);
  if (already || docs != 0) {
    if (already)
      say("[LOAD_JSON] ⚠️ Index '%s' already loaded, skipping...\n", Shown(index).text);
    else
      say("[LOAD_JSON] ⚠️ Index '%s' already has %u docs, skipping...\n", Shown(index).text, docs);
    // Also flags an index that was filled some other way, so later loads skip it without asking
    // for its count.
    mark_loaded(index);
    // How many documents the skip leaves out: the file is read, nothing is added.
    dry_ = true;
    run_loader(index, path, format, large, true);
    dry_ = false;
    // Five readable values and one broken line are reported as 6 skipped and 0 failed.
    counts_.skipped += counts_.failed;  // lines that would not parse were not loaded either
    counts_.failed = counts_.refused = 0;
    *counts = counts_;
    say("[LOAD_JSON] ⚠️ %u documents of %s not loaded\n", counts->skipped, Shown(path).text);
    return FtLoadOutcome::kSkipped;
  }
  if (!ft_.index_find(index)) {
    say("[LOAD_JSON] ⚠️ Index '%s' not found, creating...\n", Shown(index).text);
    // No room for it: every add would be refused, and "Loaded 0 documents" would read as success.
    if (ft_.index_create(index, "en", kDefaultIndexMb) != 0) {
      say("[LOAD_JSON] ❌ Failed to create index '%s'\n", Shown(index).text);
      return FtLoadOutcome::kFailed;
    }
  }
  say("[LOAD_JSON] 📦 File size: %ld MB\n", static_cast<long>(st.st_size / 1048576));
  // Indexed by the format value, so the order must follow the kFt constants.
  static const char* const kNames[] = {"Unknown", "JSON Array", "JSONL", "Minified JSONL"};
  say("[LOAD_JSON] 📄 Type: %s\n", kNames[format]);
  int rc = run_loader(index, path, format, large, false);
  *counts = counts_;
  // The counts are copied out before this test, so a caller also sees how far a failed load got.
  // The index is not flagged, but elements streamed in before the error stay in it.
  if (rc != 0) return FtLoadOutcome::kFailed;
  mark_loaded(index);
  if (counts->failed == 0) return FtLoadOutcome::kOk;
  say("[LOAD_JSON] ❌ %u documents not loaded (%u refused by the index: full)\n", counts->failed,
      counts->refused);
  return FtLoadOutcome::kPartial;
}

int FtLoader::load_array(const char* index, const char* path) {
  if (!dry_) say("[LOAD_JSON] 📄 Loading JSON Array...\n");
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    say("[LOAD_JSON] ❌ Failed to open file: %s\n", Shown(path).text);
    return -1;
  }
  // The size comes from the opened descriptor, not from the earlier stat by name, so the buffer
  // matches the file being read; read_full takes no more than this even if the file grows
  // meanwhile.
  size_t size = static_cast<size_t>(st.st_size);
  MallocPtr<char> text(static_cast<char*>(std::malloc(size + 1)));
  if (!text) return -1;
  ssize_t got = read_full(fd.get(), text.get(), size);
  if (got < 0) {
    say("[LOAD_JSON] ❌ Failed to open file: %s\n", Shown(path).text);
    return -1;
  }
  text.get()[got] = '\0';
  TokenerPtr tok(json_tokener_new());
  JsonPtr root(tok ? json_tokener_parse_ex(tok.get(), text.get(), static_cast<int>(got) + 1) : nullptr);
  // A file holding just null parses without error but yields a null root, and is rejected here
  // too.
  if (!root || json_tokener_get_error(tok.get()) != json_tokener_success) {
    say("[LOAD_JSON] ❌ Failed to parse JSON\n");
    return -1;
  }
  // The parsed tree has its own copies of the strings, so the text is freed before the documents
  // are added.
  text.reset();
  json_object* list = nullptr;
  if (json_object_is_type(root.get(), json_type_array)) {
    list = root.get();
  } else {
    // The first of these keys that holds an array wins: {"data":{},"items":[...]} uses items. The
    // list is borrowed from root, which must outlive the loop below.
    for (const char* key : {"data", "items", "documents"}) {
      json_object* m = nullptr;
      if (json_object_object_get_ex(root.get(), key, &m) && json_object_is_type(m, json_type_array)) {
        list = m;
        break;
      }
    }
  }
  if (list == nullptr) {
    say("[LOAD_JSON] ❌ No array found\n");
    return -1;
  }
  size_t total = json_object_array_length(list);
  int added = 0;
  for (size_t i = 0; i < total; ++i) {
    json_object* el = json_object_array_get_idx(list, i);
    // Ids follow the position, so an element without text still uses one up: of three elements
    // with the second empty, the index gets ids 1 and 3.
    if (add_value(index, static_cast<uint32_t>(i + 1), el)) ++added;
  }
  if (!dry_) say("[LOAD_JSON] ✅ Loaded %d/%d documents\n", added, static_cast<int>(total));
  return 0;
}

// Walks the array with buf[pos, len) as the unread window and one tokener that keeps its state
// when an element crosses a chunk edge, so memory depends on the largest element and not on the
// file. Elements are added as they are parsed and remain if a later one fails.
int FtLoader::stream_array(const char* index, const char* path) {
  if (!dry_) say("[LOAD_JSON] 📄 Loading JSON Array stream...\n");
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kChunk]);
  TokenerPtr tok(json_tokener_new());
  if (fd.get() < 0) {
    say("[LOAD_JSON] ❌ Failed to open file: %s\n", Shown(path).text);
    return -1;
  }
  if (!buf || !tok) return -1;
  size_t len = 0, pos = 0;
  bool eof = false;
  // Overwrites the buffer, so it may be called just when the window is used up. A read error ends
  // the stream as the end of the file does, and eof keeps it ended.
  auto fill = [&]() {
    if (eof) return false;
    ssize_t r = read_full(fd.get(), buf.get(), kChunk);
    if (r <= 0) return eof = true, false;
    len = static_cast<size_t>(r), pos = 0;
    return true;
  };
  // The next byte that is not blank, or -1 at the end of the file.
  auto next = [&]() -> int {
    // Leaves pos on the byte it returns; the caller steps over it once accepted.
    for (;;) {
      while (pos < len && is_blank(static_cast<unsigned char>(buf[pos]))) ++pos;
      if (pos < len) return static_cast<unsigned char>(buf[pos]);
      if (!fill()) return -1;
    }
  };
  auto fail = [&](uint32_t at) {
    say("[LOAD_JSON] ❌ Failed to parse JSON (array element %u)\n", at);
    return -1;
  };
  if (next() != '[') return fail(0);
  ++pos;
  uint32_t total = 0;
  int added = 0;
  for (;;) {
    int c = next();
    if (c == ']' && total == 0) break;
    if (total > 0) {
      if (c == ']') break;
      // The end of the file (-1) lands here as well, so an array without its closing bracket
      // fails. In [1,] the ']' after the comma goes to the parser, which rejects it as element 2.
      if (c != ',') return fail(total + 1);
      ++pos;
      c = next();
    }
    if (c < 0) return fail(total + 1);
    // Clears the state and error left by the previous element, as the tokener is reused.
    json_tokener_reset(tok.get());
    JsonPtr el;
    for (;;) {
      el.reset(json_tokener_parse_ex(tok.get(), buf.get() + pos, static_cast<int>(len - pos)));
      json_tokener_error e = json_tokener_get_error(tok.get());
      if (e == json_tokener_success) {
        // The parse end counts from the start of the latest call, not of the element. With "12"
        // ending one chunk and "3," opening the next, the second call yields 123 with an end of 1,
        // and pos lands on the comma.
        pos += json_tokener_get_parse_end(tok.get());
        break;
      }
      if (e != json_tokener_continue) return fail(total + 1);
      // The tokener has taken in the rest of the window, so it is marked as used before the
      // refill.
      pos = len;
      if (!fill()) {
        // The end of the file ends a trailing number or literal; anything else was cut short.
        el.reset(json_tokener_parse_ex(tok.get(), "", 1));
        if (json_tokener_get_error(tok.get()) != json_tokener_success) return fail(total + 1);
        break;
      }
    }
    ++total;
    if (add_value(index, total, el.get())) ++added;
    if (total % kProgressEvery == 0 && !dry_) say("[LOAD_JSON] ✅ Processed %u documents\n", total);
  }
  if (!dry_) say("[LOAD_JSON] ✅ Loaded %d/%u documents\n", added, total);
  return 0;
}

// Reads one line at a time and numbers values across lines: a line with two objects followed by a
// line with one gives ids 1, 2 and 3. Unlike in the array loaders, broken input does not stop the
// load.
int FtLoader::stream_lines(const char* index, const char* path) {
  if (!dry_) say("[LOAD_JSON] 📄 Loading JSONL stream...\n");
  FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    say("[LOAD_JSON] ❌ Failed to open file: %s\n", Shown(path).text);
    return -1;
  }
  LineBuf line;
  uint32_t n = 1;
  int added = 0;
  ssize_t got;
  while ((got = ::getline(&line.p, &line.cap, f.get())) != -1) {
    // One byte is a bare line end or too short to be an object.
    if (got < 2) continue;
    size_t len = static_cast<size_t>(got);
    if (line.p[len - 1] == '\n') --len;
    if (len > 0 && line.p[len - 1] == '\r') --len;
    if (len == 0) continue;
    // Provides the NUL that ft_parse_line_values reads just past len.
    line.p[len] = '\0';
    // "Minified" lines hold several objects one after another: each parsed value is one document.
    bool rest_failed = false;
    ft_parse_line_values(
        line.p, len,
        [&](json_object* v) {
          if (add_value(index, n, v)) ++added;
          ++n;
          if (n % kProgressEvery == 0 && !dry_) say("[LOAD_JSON] ✅ Processed %u documents\n", n);
        },
        &rest_failed);
    // Counts once per line, however many values followed the broken spot, and uses up no id.
    if (rest_failed) ++counts_.failed;
  }
  if (!dry_) say("[LOAD_JSON] ✅ Loaded %d documents\n", added);
  return 0;
}

// Downloads to a temporary file and hands it to load_json, whose result it returns. The transfer
// runs before load_mu_ is taken, so a slow server does not hold up other loads; an index that is
// already filled is noticed after the download.
int FtLoader::load_url(const char* index, const char* url) {
  if (!persistence_.enabled() || index == nullptr || !*index || url == nullptr || !*url) {
    out("❌ Invalid parameters for load_url\n");
    return -1;
  }
  static std::once_flag curl_once;
  // libcurl's global setup must be done before its other calls and not by two threads at once.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    out("❌ Failed to initialize CURL\n");
    return -1;
  }
  // A private file (mkstemp: O_EXCL, 0600, a name no other user can predict) instead of a fixed
  // name that a planted symbolic link could redirect; the index name never reaches the path.
  const char* tmpdir = std::getenv("TMPDIR");
  char path[PATH_MAX];
  // mkstemp replaces the six X in place, so path holds the real name afterwards. A TMPDIR too long
  // for the buffer cuts them off, and mkstemp then fails.
  std::snprintf(path, sizeof path, "%s/velkora-url-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  Fd fd(::mkstemp(path));
  if (fd.get() < 0) {
    out("❌ Failed to create temp file: %s\n", path);
    return -1;
  }
  // Set up after mkstemp has succeeded, so a failed creation removes nothing.
  Unlinker remove_file{path};
  Sink sink{fd.get()};
  char err[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url);
  // Other schemes libcurl knows, such as file, are refused, both for the given address and for
  // redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Bounds the whole transfer, not just the connection.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, url_timeout_ms_.load());
  // Keeps libcurl from using signals for timeouts, which do not mix with a process of several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // an error page is not a document file
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer starts empty, so a failure that wrote no detail falls back to the general text
    // for the code.
    out("❌ CURL error: %s\n", err[0] ? err : curl_easy_strerror(rc));
    return -1;
  }
  // Closed before the file is opened again by name. The file itself is removed when remove_file
  // goes out of scope, after load_json has returned.
  fd.reset();
  return load_json(index, path);
}

// Created on first use, which the language makes thread-safe for a local static, and never
// deleted, so it stays usable by threads still running at exit.
FtLoader& ft_loader_instance() {
  static FtLoader* l = new FtLoader(ft_instance(), persistence_instance());
  return *l;
}

int ft_load_json(const char* index, const char* path) {
  return ft_loader_instance().load_json(index, path);
}
FtLoadOutcome ft_load_json_counted(const char* index, const char* path, FtLoadCounts* counts) {
  return ft_loader_instance().load(index, path, counts);
}
int ft_load_url(const char* index, const char* url) {
  return ft_loader_instance().load_url(index, url);
}
void ft_loaded_reset() {
  ft_loader_instance().loaded_reset();
}
