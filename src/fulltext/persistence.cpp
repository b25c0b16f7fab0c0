/*
 * Turns the documents of a full-text index into one byte string and back, and keeps such strings
 * on disk as snapshot files behind a fixed header. Saving exports the index "auto", writes header
 * and data to a temporary file and renames it into place; loading checks the header against the
 * file size, reads the data and adds its documents to "auto". Saving and loading fail until init
 * has stored the directory and switched persistence on. One mutex covers the directory and the
 * file work, and the free functions at the end forward to one process-wide instance.
 */
#include "fulltext/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/json_text.h"
#include "fulltext/snapshot_format.h"

namespace {

using DirPtr = CPtr<DIR, closedir>;
namespace sf = snapshot_format;

// Appends the four bytes as they lie in memory, so the export uses the byte order of the machine
// that wrote it; get_u32 reads it back the same way.
void put_u32(std::string* out, uint32_t v) {
  out->append(reinterpret_cast<const char*>(&v), 4);
}

uint32_t get_u32(const char* p) {
  uint32_t v;
  // Copied rather than read through a cast pointer, since p may be unaligned.
  std::memcpy(&v, p, 4);
  return v;
}

// write() until everything is out; false on any error (a full disk included).
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take only part of the bytes; the loop goes on with the remainder.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// read() until n bytes or the end of the file; the count read, or -1 on an error.
ssize_t read_full(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: the caller gets a count below n and decides whether that is an error.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Removes a temporary file unless it was handed on (renamed).
struct TempFile {
  // An empty path means there is nothing to remove; save() clears it when no file was created or
  // the rename has used it up.
  char path[PATH_MAX] = "";
  ~TempFile() {
    if (path[0]) ::unlink(path);
  }
};

}  // namespace

// Builds a count followed by one record per document: id, text length, text. A single document 7
// with the text "hi" gives 4 + 4 + 4 + 2 = 14 bytes. *out is assigned only on success, so a failed
// export leaves it as it was.
int ft_export_index(FullText& ft, std::string_view index, std::string* out) {
  try {
    std::string data;
    uint32_t count = 0;
    // Holds the place of the count, which is known only after the walk and is patched in below.
    put_u32(&data, 0);
    int rc = ft.for_each_doc(index, [&](uint32_t doc_id, std::string_view text) {
      put_u32(&data, doc_id);
      put_u32(&data, static_cast<uint32_t>(text.size()));
      data.append(text);
      ++count;
    });
    if (rc != 0) return -1;
    std::memcpy(data.data(), &count, 4);
    *out = std::move(data);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int ft_import_index(FullText& ft, std::string_view index, const char* bytes, size_t length) {
  if (bytes == nullptr || length < sf::kExportCountBytes) return -1;
  // The count comes from the input and only limits the loop; the checks inside it decide whether
  // each record is really there.
  uint32_t count = get_u32(bytes);
  if (count == 0) return 0;
  if (length < sf::kExportCountBytes + sizeof(sf::ExportRecord)) return -1;
  size_t at = sf::kExportCountBytes;
  for (uint32_t k = 0; k < count; ++k) {
    // Both checks in size_t against what is left, so a crafted length cannot wrap past the end.
    if (length - at < sizeof(sf::ExportRecord)) return -1;
    sf::ExportRecord rec;
    std::memcpy(&rec, bytes + at, sizeof rec);
    at += sizeof rec;
    // at never exceeds length, so the subtraction cannot wrap. With length 14 and at 12 after the
    // record's two numbers, a text_length of 2 passes and 3 is rejected.
    if (rec.text_length > length - at) return -1;
    ft.add(index, rec.doc_id, std::string_view(bytes + at, rec.text_length));  // a refused add is skipped
    at += rec.text_length;
  }
  return 0;
}

SnapshotRead snapshot_parse_header(const char* head, size_t head_len, uint64_t file_size,
                                   SnapshotHeaderView* hdr) {
  // Keeps head_len within the file, which also makes the subtraction from file_size further down
  // unable to wrap.
  if (head_len > file_size) head_len = file_size;
  if (head_len >= 4) hdr->magic = get_u32(head);
  // Tested before the header size, so a 10-byte file of another kind is reported as bad magic, and
  // one with the right magic as a short header. Below 4 bytes hdr->magic keeps its old value.
  if (head_len >= 4 && hdr->magic != sf::kMagic) return SnapshotRead::kBadMagic;
  if (head_len < sizeof(sf::Header)) return SnapshotRead::kShortHeader;
  sf::Header h;
  std::memcpy(&h, head, sizeof h);
  hdr->version = h.version;
  hdr->doc_count = h.doc_count;
  hdr->saved_at = h.saved_at;
  hdr->data_length = h.data_length;
  // A 30-byte file leaves 6 bytes after the 24-byte header: data_length 6 is accepted, 7 is not.
  // The fields of *hdr are already filled in either way.
  if (h.data_length > file_size - sizeof h) return SnapshotRead::kDataPastEnd;
  return SnapshotRead::kOk;
}

bool snapshot_name_ok(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  size_t len = std::strlen(name);
  // Without a slash the name cannot lead into another directory; 250 bytes plus ".bin" stay within
  // the usual 255-byte limit for a file name.
  if (len > sf::kMaxNameLen || std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

int Persistence::init(const char* directory) {
  if (directory == nullptr) return -1;
  std::lock_guard<std::mutex> g(mu_);
  std::snprintf(dir_, sizeof dir_, "%s", directory);
  // A directory that already exists is fine, so init can run again on the same path. mkdir creates
  // only the last component, so the parent must exist.
  if (::mkdir(dir_, 0755) != 0 && errno != EEXIST)
    std::printf("⚠️ Failed to create %s: %s\n", dir_, std::strerror(errno));
  for (const char* sub : {"snapshots", "indexes", "data", "aof"}) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/%s", dir_, sub);
    ::mkdir(path, 0755);
  }
  // Set after dir_ is filled in; the release store pairs with the acquire load in enabled(), so a
  // thread that sees true also sees the directory.
  enabled_.store(true, std::memory_order_release);
  std::printf("✓ Persistence initialized: %s\n", dir_);
  return 0;
}

int Persistence::save(const char* name) {
  if (!enabled()) {
    std::printf("❌ Persistence not enabled\n");
    return -1;
  }
  if (name == nullptr) name = "auto";
  if (!snapshot_name_ok(name)) return -1;
  uint32_t doc_count = ft_.doc_count(std::strcmp(name, "auto") == 0 ? "main" : name);

  std::lock_guard<std::mutex> g(mu_);
  // The directory is at most 511 bytes and the name 250: the paths always fit PATH_MAX.
  char dir[PATH_MAX], path[PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s/snapshots", dir_);
  ::mkdir(dir, 0755);
  if (std::snprintf(path, sizeof path, "%s/%s.bin", dir, name) >= static_cast<int>(sizeof path)) return -1;

  // The new snapshot is written beside the old one under a name without ".bin" (the list never
  // shows it) and renamed over it only once it is complete on disk.
  TempFile tmp;
  if (std::snprintf(tmp.path, sizeof tmp.path, "%s/.save-XXXXXX", dir) >= static_cast<int>(sizeof tmp.path)) {
    tmp.path[0] = '\0';
    return -1;
  }
  // mkstemp replaces the X's in tmp.path with the name it chose, which the rename and the clean-up
  // both use. It creates the file with mode 0600, and the finished snapshot keeps that mode.
  Fd fd(::mkstemp(tmp.path));
  if (fd.get() < 0) {
    std::printf("❌ Failed to open file: %s (%s)\n", path, std::strerror(errno));
    tmp.path[0] = '\0';
    return -1;
  }
  std::string data;
  if (ft_export_index(ft_, "auto", &data) != 0) data.clear();  // no "auto": a bare header
  // The header stores the data length in 32 bits, so a larger export would be recorded with a
  // wrong length.
  if (data.size() > UINT32_MAX) {
    std::printf("❌ Snapshot data too large: %s\n", path);
    return -1;
  }
  sf::Header h{sf::kMagic, sf::kVersion, doc_count, static_cast<int64_t>(std::time(nullptr)),
               static_cast<uint32_t>(data.size())};
  // The fsync has to precede the rename: otherwise a crash could leave the final name pointing at
  // incomplete contents.
  bool ok = write_all(fd.get(), reinterpret_cast<const char*>(&h), sizeof h) &&
            write_all(fd.get(), data.data(), data.size()) && ::fsync(fd.get()) == 0;
  // Closed by hand because close() can still report a write error; release() keeps Fd from closing
  // the descriptor a second time.
  int closed = ::close(fd.release());
  if (!ok || closed != 0 || ::rename(tmp.path, path) != 0) {
    std::printf("❌ Failed to write snapshot: %s (%s)\n", path, std::strerror(errno));
    return -1;
  }
  // The temporary name no longer exists after the rename, so the destructor must not try to unlink
  // it.
  tmp.path[0] = '\0';
  // The rename itself is durable once the directory is synced.
  Fd dfd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  std::printf("✅ Snapshot saved: %s (%u docs, %u bytes FT data)\n", path, doc_count, h.data_length);
  return 0;
}

int Persistence::load(const char* name) {
  if (!enabled()) {
    std::printf("❌ Persistence not enabled\n");
    return -1;
  }
  if (name == nullptr) name = "auto";
  if (!snapshot_name_ok(name)) return -1;
  std::lock_guard<std::mutex> g(mu_);
  char path[PATH_MAX];
  std::snprintf(path, sizeof path, "%s/snapshots/%s.bin", dir_, name);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  // Only a regular file is accepted, as its st_size is what the header is checked against.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("❌ Failed to open file: %s\n", path);
    return -1;
  }
  char head[sizeof(sf::Header)];
  ssize_t got = read_full(fd.get(), head, sizeof head);
  if (got < 0) {
    std::printf("❌ Failed to read snapshot: %s (%s)\n", path, std::strerror(errno));
    return -1;
  }
  // The size on disk bounds data_length before anything is allocated for it.
  SnapshotHeaderView hv;
  SnapshotRead r =
      snapshot_parse_header(head, static_cast<size_t>(got), static_cast<uint64_t>(st.st_size), &hv);
  if (r == SnapshotRead::kBadMagic) {
    std::printf("❌ Invalid magic number: 0x%X\n", hv.magic);
    return -1;
  }
  if (r == SnapshotRead::kShortHeader) {
    std::printf("❌ Snapshot header truncated: %s (%zd bytes)\n", path, got);
    return -1;
  }
  char when[64] = "?\n";
  time_t t = static_cast<time_t>(hv.saved_at);
  // ctime_r ends its text with a newline, so the fallback adds one too and the message below has
  // none of its own. It returns null for a time it cannot express, and then the raw number is
  // printed.
  if (ctime_r(&t, when) == nullptr) std::snprintf(when, sizeof when, "%" PRId64 "\n", hv.saved_at);
  std::printf("📁 Loading snapshot: %s (doc_count=%u, saved_at=%s)", path, hv.doc_count, when);
  // A bare header counts as a successful load with nothing to import. Returning here also avoids
  // malloc(0), which may return null and would look like running out of memory.
  if (hv.data_length == 0) {
    std::printf("✅ Snapshot loaded: %s (%u docs)\n", path, hv.doc_count);
    return 0;
  }
  if (r == SnapshotRead::kDataPastEnd) {
    std::printf("❌ Snapshot data runs past the end of the file: %s (data_length=%u, size=%lld)\n", path,
                hv.data_length, static_cast<long long>(st.st_size));
    return -1;
  }
  MallocPtr<char> data(static_cast<char*>(std::malloc(hv.data_length)));
  if (!data) {
    std::printf("❌ Out of memory for snapshot data: %s\n", path);
    return -1;
  }
  // Continues right after the header, where the first read left the file position. The count can
  // still fall short if the file shrank after fstat.
  got = read_full(fd.get(), data.get(), hv.data_length);
  if (got != static_cast<ssize_t>(hv.data_length)) {
    std::printf("❌ Snapshot data truncated: %s\n", path);
    return -1;
  }
  // The target is "auto" whatever the snapshot is called.
  if (ft_import_index(ft_, "auto", data.get(), hv.data_length) != 0) {
    std::printf("❌ Snapshot data rejected (a record runs past its data): %s\n", path);
    return -1;
  }
  std::printf("✅ Imported %u bytes of FT data\n", hv.data_length);
  // This count is the one stored in the header, not a tally of the documents just added; adds the
  // index refused do not lower it.
  std::printf("✅ Snapshot loaded: %s (%u docs)\n", path, hv.doc_count);
  return 0;
}

std::string Persistence::list() const {
  if (!enabled()) return "{\"snapshots\":[],\"error\":\"persistence not enabled\"}";
  std::lock_guard<std::mutex> g(mu_);
  char dir[PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s/snapshots", dir_);
  DirPtr d(::opendir(dir));
  if (!d) return "{\"snapshots\":[]}";
  JsonText t(8192);
  t.add("{\"snapshots\":[");
  bool first = true;
  while (struct dirent* e = ::readdir(d.get())) {
    if (std::strstr(e->d_name, ".bin") == nullptr) continue;
    struct stat st;
    // An entry that cannot be examined, for instance because it was deleted since readdir returned
    // it, is left out.
    if (::fstatat(dirfd(d.get()), e->d_name, &st, 0) != 0) continue;
    // The flag changes only once an entry is written, so skipped ones leave no stray comma.
    // Entries appear in readdir order, unsorted.
    t.add("%s{\"name\":\"", first ? "" : ",");
    t.escaped(e->d_name);
    t.add("\",\"size\":%ld,\"modified\":%ld}", static_cast<long>(st.st_size), static_cast<long>(st.st_mtime));
    first = false;
  }
  t.add("]}");
  return t.str();
}

Persistence& persistence_instance() {
  // The static is initialised once even when several threads arrive together, and as it is never
  // deleted it stays usable while the process shuts down.
  static Persistence* p = new Persistence(ft_instance());
  return *p;
}

int ft_export(std::string_view index, std::string* out) {
  return ft_export_index(ft_instance(), index, out);
}
int ft_import(std::string_view index, const char* bytes, size_t length) {
  return ft_import_index(ft_instance(), index, bytes, length);
}
int persistence_init(const char* directory) {
  return persistence_instance().init(directory);
}
bool persistence_enabled() {
  return persistence_instance().enabled();
}
int snapshot_save(const char* name) {
  return persistence_instance().save(name);
}
int snapshot_load(const char* name) {
  return persistence_instance().load(name);
}
std::string snapshot_list() {
  return persistence_instance().list();
}
// No append-only log is written, so there is nothing to replay.
int aof_replay() {
  return -1;
}
