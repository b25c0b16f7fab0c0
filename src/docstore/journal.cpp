/*
 * Persists document-store writes as checksummed records and feeds them back at start-up.
 * open_and_replay() has to succeed first; until then add() drops its record and commit() reports
 * success without writing. After that add() collects records in a memory buffer and commit()
 * writes them in one go at the file's current offset, which therefore has to stay at the end of
 * the last whole record.
 */
#include "docstore/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr char kMagic[4] = {'V', 'K', 'D', 'J'};
constexpr uint32_t kVersion = 1;
// A length field above this is taken as damage and ends the replay.
constexpr uint32_t kMaxPayload = 1u << 30;

uint32_t crc(const char* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// Copies in the host's byte order, which on a little-endian machine is the order of the file
// layout.
void put32(std::string* out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out->append(b, 4);
}

uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One write() may take only part of the data, so it goes on from where the last one stopped; a
// return of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The steady clock, so setting the system time does not disturb the sync interval.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool journal_sync_parse(std::string_view text, JournalSync* out) {
  if (text == "always") return *out = JournalSync::kAlways, true;
  if (text == "everysec") return *out = JournalSync::kEverySec, true;
  if (text == "no") return *out = JournalSync::kNo, true;
  return false;
}

int DocJournal::open_and_replay(const std::string& path, JournalSync sync,
                                const std::function<void(const Record&)>& apply, std::string* why,
                                uint64_t* records) {
  *records = 0;
  sync_ = sync;
  // Held in a local until the end: on any failure it closes the file, and fd_ is not touched. On a
  // first open, add() called from within apply is therefore ignored and replay does not journal
  // itself.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return *why = path + ": " + std::strerror(errno), -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return *why = path + ": not a regular file", -1;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (data.empty()) {
    std::string head(kMagic, 4);
    put32(&head, kVersion);
    if (!write_all(fd.get(), head.data(), head.size()) || fdatasync(fd.get()) != 0)
      return *why = path + ": cannot write the header: " + std::strerror(errno), -1;
    fd_.reset(fd.release());
    return 0;
  }
  if (data.size() < 8 || std::memcmp(data.data(), kMagic, 4) != 0 || get32(data.data() + 4) != kVersion)
    return *why = path + ": not a document-store journal (header)", -1;
  size_t at = 8;
  while (at + 8 <= data.size()) {
    uint32_t len = get32(data.data() + at), sum = get32(data.data() + at + 4);
    // The smallest payload is 6 bytes: op, name length, an empty name and the 4-byte value.
    if (len < 6 || len > kMaxPayload || at + 8 + len > data.size()) break;
    const char* p = data.data() + at + 8;
    // Checked before any field of the payload is used.
    if (crc(p, len) != sum) break;
    uint8_t op = static_cast<uint8_t>(p[0]), nl = static_cast<uint8_t>(p[1]);
    if ((op != kPut && op != kDelete) || 2u + nl + 4u > len) break;
    // The views point into data, so apply must copy what it wants to keep.
    Record r{static_cast<Op>(op), std::string_view(p + 2, nl), get32(p + 2 + nl),
             std::string_view(p + 6 + nl, len - 6 - nl)};
    apply(r);
    ++*records;
    at += 8 + len;
  }
  if (at != data.size()) {
    // A torn or damaged tail: cut it, so the next append follows the last whole record.
    if (ftruncate(fd.get(), static_cast<off_t>(at)) != 0 || fdatasync(fd.get()) != 0)
      return *why = path + ": cannot cut the torn tail: " + std::strerror(errno), -1;
  }
  // pread() left the file offset at 0, while commit() writes at the current offset.
  if (lseek(fd.get(), 0, SEEK_END) < 0) return *why = path + ": " + std::strerror(errno), -1;
  fd_.reset(fd.release());
  return 0;
}

void DocJournal::add(Op op, std::string_view collection, uint32_t value, std::string_view text) {
  if (!open()) return;
  // The name's length is stored in a single byte.
  if (collection.size() > 255) collection = collection.substr(0, 255);
  // For "books" and a 20-byte text this is 2 + 5 + 4 + 20 = 31, and the record takes 39 bytes with
  // its length and checksum.
  uint32_t len = static_cast<uint32_t>(2 + collection.size() + 4 + text.size());
  size_t start = buf_.size();
  put32(&buf_, len);
  put32(&buf_, 0);
  buf_.push_back(static_cast<char>(op));
  buf_.push_back(static_cast<char>(collection.size()));
  buf_.append(collection);
  put32(&buf_, value);
  buf_.append(text);
  // The checksum can only be filled in now; start is an offset because the appends may have moved
  // the buffer.
  uint32_t sum = crc(buf_.data() + start + 8, len);
  std::memcpy(buf_.data() + start + 4, &sum, 4);
}

bool DocJournal::commit() {
  if (!open() || buf_.empty()) return true;
  off_t before = lseek(fd_.get(), 0, SEEK_CUR);
  bool ok = before >= 0 && write_all(fd_.get(), buf_.data(), buf_.size());
  // Emptied on failure too, so a caller that wants to retry has to add its records again.
  buf_.clear();
  if (!ok) {
    // A part written would hide every later record from the replay: take it back.
    if (before >= 0 && ftruncate(fd_.get(), before) == 0) lseek(fd_.get(), before, SEEK_SET);
    return false;
  }
  if (sync_ == JournalSync::kAlways) return fdatasync(fd_.get()) == 0;
  if (sync_ == JournalSync::kEverySec) {
    int64_t t = now_ms();
    // The interval is looked at only when a commit arrives. After a sync at 0 ms, commits at 400
    // and 900 ms return once written, and one at 1000 ms syncs all three.
    if (t - last_sync_ms_ >= 1000) {
      last_sync_ms_ = t;
      return fdatasync(fd_.get()) == 0;
    }
  }
  return true;
}
