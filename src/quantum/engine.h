// The quantum engine: a word search over the records of one loaded file (the lines of a JSON-lines
// file, or the elements of a JSON array), optionally enriched with rows read from a PostgreSQL
// table. Every distinct word owns a slot with a 64-bit "oracle" (one bit per occurrence, bit =
// occurrence number AND 63: a zero oracle is a quick "no such word"), its occurrence count and the
// list of records that hold it with the occurrences in each. A search answers the records that hold
// every word of the query, each once, the most occurrences first; a record's data is its own JSON.
//
//   QuantumEngine q;                                   // tests make their own; the server uses one
//   std::string s = q.load("/data/docs.jsonl", 1024);  // {"status":"ok","stats":{…}}
//   std::string r = q.search("red shoes", 1, 20);      // {"results":[…],"total":…}
//
// The free functions quantum_load, quantum_search … call the process's instance from any thread:
// searches share a reader-writer lock, the loads and clear take it alone, and only to swap the index.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/rw_lock.h"

namespace quantum {

constexpr uint32_t kDefaultHashSize = 65536;
// 28 bytes of tables per slot: this cap keeps one engine under half a gigabyte whatever a request asks.
constexpr uint32_t kMaxHashSize = 16777216;
constexpr uint32_t kMaxResults = 1000;
constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr size_t kMaxQuery = 255;        // characters of a query that are searched
constexpr size_t kMaxQueryWord = 127;    // characters of one query word
constexpr size_t kMaxRowData = 65535;    // a database row's data (its JSON) above this is written as null
constexpr size_t kMaxRecordText = 4095;  // characters of one database record that are indexed
constexpr int kFetchBatch = 10000;       // database rows per cursor fetch

// FNV-1a over the bytes of `word` from the engine's own basis.
inline uint64_t word_hash(std::string_view word) {
  uint64_t h = kFnvBasis;
  for (unsigned char c : word) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// The indexing delimiters: blanks, punctuation, quotes, brackets of every kind and the hyphen.
bool is_delimiter(unsigned char c);

// True when s[0, len) is exactly one JSON value (RFC 8259: strict literals, numbers and escapes,
// strings of valid UTF-8 without control bytes), optionally surrounded by white space. Iterative:
// nesting depth costs no stack.
bool json_valid(const char* s, size_t len);

// Identifier checks for the database load: a name is a letter or "_" followed by letters, digits,
// "_" or "$", at most 63 bytes; a table may be "schema.name". `canonical` receives the column list
// with the blanks around its names removed.
bool valid_identifier(std::string_view name);
bool valid_table_name(std::string_view name);
bool valid_column_list(std::string_view list, std::string* canonical);

// Connection settings of a database load. An empty port is left to the client library's default;
// an empty password sends none.
struct DbTarget {
  std::string host = "localhost";
  std::string port;
  std::string dbname = "postgres";
  std::string user = "postgres";
  std::string password;
};

// A session with the database of a load. The server supplies it (the database layer's PostgreSQL
// client, so the client library is bound once); tests supply a fake.
class RowSession {
 public:
  virtual ~RowSession() = default;
  // Runs a statement without parameters and hands each row it returns to `row` (values as text, a
  // SQL NULL as null). False when the statement failed.
  virtual bool run(const std::string& sql,
                   const std::function<void(const char* const* values, int fields)>& row) = 0;
  // The client's text for the last failure (one line).
  virtual std::string error() = 0;
};
// Opens a session, or null with the client's text in *error.
using RowConnector = std::function<std::unique_ptr<RowSession>(const DbTarget& t, std::string* error)>;

struct Index;

using WriterFirstLock = WriterFirstRwLock;

class QuantumEngine {
 public:
  QuantumEngine();
  ~QuantumEngine();
  QuantumEngine(const QuantumEngine&) = delete;
  QuantumEngine& operator=(const QuantumEngine&) = delete;

  // Replaces the engine with an index of the file at `path` (hash_size 0 means 65536). The load
  // text, or {"status":"error","message":"Failed to initialize"} (no such regular file, empty,
  // 2 GiB or more, hash_size above kMaxHashSize, no memory): a failed load leaves no engine.
  // "" only when memory for the text itself ran out.
  std::string load(const char* path, uint32_t hash_size);
  // Adds the rows of `table` to the loaded engine as records (words from `columns`, comma-separated
  // identifiers), reading the table through a cursor; the rows of an earlier load of the same table
  // are replaced. 0, or -1 with a console line.
  int load_db(const DbTarget& target, const char* table, const char* columns);
  // How load_db reaches the database (none: every database load fails).
  void set_connector(RowConnector c);
  // The search text (see quantum_search) appended to *out after clearing it; false only when memory
  // ran out (*out then holds the memory-error text when even that fits, else nothing).
  bool search_into(std::string_view query, uint32_t page, uint32_t limit, std::string* out);
  std::string search(std::string_view query, uint32_t page, uint32_t limit);
  std::string stats();
  void clear();
  bool loaded() const;

 private:
  int load_db_locked(const DbTarget& target, const char* table, const char* columns);

  // Taken first by load, load_db and clear, so writers run one at a time. A writer builds the new
  // index beside the old one and takes mu_ only to swap them.
  std::mutex writer_mu_;
  RowConnector connector_;  // guarded by writer_mu_
  // Guards idx_: searches and stats share it, a writer swapping the index takes it alone. An index
  // does not change once published (its counters are atomics).
  mutable WriterFirstLock mu_;
  std::unique_ptr<Index> idx_;
};

}  // namespace quantum

// The process's engine. Texts as described for QuantumEngine; "" means memory ran out.
std::string quantum_load(const char* path, uint32_t hash_size);
int quantum_load_db(const quantum::DbTarget& target, const char* table, const char* columns);
// Installs how the process's engine reaches a database (start-up).
void quantum_set_connector(quantum::RowConnector c);
std::string quantum_search(std::string_view query, uint32_t page, uint32_t limit);
// The same answer as quantum_search: the distance has no effect.
std::string quantum_fuzzy_search(std::string_view query, uint32_t page, uint32_t limit, uint8_t distance);
// Search into a caller's buffer (the endpoints keep one per thread, so a search allocates nothing
// once the buffer has grown).
bool quantum_search_into(std::string_view query, uint32_t page, uint32_t limit, std::string* out);
std::string quantum_stats();
void quantum_clear();
