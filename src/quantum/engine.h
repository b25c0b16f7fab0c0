// The quantum engine: a word-signature search over one loaded file, optionally enriched with words
// read from a PostgreSQL table. Every distinct word owns a slot with a 64-bit "oracle" (one bit per
// occurrence, bit = occurrence number AND 63), an occurrence count and where it was first seen. A
// search ORs the oracles of its words; each set bit i of that mask selects slot i, whose first
// position cuts a JSON value out of the file as the result's data.
//
//   QuantumEngine q;                                   // tests make their own; the server uses one
//   std::string s = q.load("/data/docs.jsonl", 1024);  // {"status":"ok","stats":{…}}
//   std::string r = q.search("red shoes", 1, 20);      // {"results":[…],"total":…}
//
// The free functions quantum_load, quantum_search … call the process's instance from any thread:
// searches share a reader-writer lock, the loads and clear take it alone.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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
constexpr size_t kMaxArrayCut = 65535;   // an array is cut after this many characters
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

// Where the data of a result starting at `offset` lies in text[0, len) (len excludes the NUL the
// engine keeps after the text). length 0 = no data. `valid` is false when the cut bytes are not one
// complete JSON value (an object that runs to the end of the file, braces in plain text, an array
// cut at 65535 characters): such data is written as null.
struct Cut {
  uint32_t offset = 0;
  uint32_t length = 0;
  bool valid = false;
};
Cut cut_data(const char* text, size_t len, size_t offset);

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

// A libpq connection-string value in its quoted form: 'value' with ' and \ escaped.
std::string conninfo_quote(std::string_view value);

// Connection settings of a database load. An empty port is left to the client library's default;
// an empty password sends none.
struct DbTarget {
  std::string host = "localhost";
  std::string port;
  std::string dbname = "postgres";
  std::string user = "postgres";
  std::string password;
};
// "host='…' dbname='…' user='…' [password='…'] [port='…'] connect_timeout='10'".
std::string conninfo(const DbTarget& t);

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
  // Adds the words of `columns` (comma-separated identifiers) of every row of `table` to the loaded
  // engine, reading the table through a cursor. 0, or -1 with a console line.
  int load_db(const std::string& conninfo, const char* table, const char* columns);
  // The search text (see quantum_search) appended to *out after clearing it; false only when memory
  // ran out (*out then holds the memory-error text when even that fits, else nothing).
  bool search_into(std::string_view query, uint32_t page, uint32_t limit, std::string* out);
  std::string search(std::string_view query, uint32_t page, uint32_t limit);
  std::string stats();
  void clear();
  bool loaded() const;

 private:
  int load_db_locked(const std::string& conninfo, const char* table, const char* columns);

  // Taken first by load, load_db and clear, so writers run one at a time; a database load holds it
  // across its fetches and takes mu_ only to apply each batch.
  std::mutex writer_mu_;
  // Guards idx_: searches and stats share it, a writer replacing or changing the index takes it alone.
  mutable WriterFirstLock mu_;
  std::unique_ptr<Index> idx_;
};

}  // namespace quantum

// The process's engine. Texts as described for QuantumEngine; "" means memory ran out.
std::string quantum_load(const char* path, uint32_t hash_size);
int quantum_load_db(const std::string& conninfo, const char* table, const char* columns);
std::string quantum_search(std::string_view query, uint32_t page, uint32_t limit);
// The same answer as quantum_search: the distance has no effect.
std::string quantum_fuzzy_search(std::string_view query, uint32_t page, uint32_t limit, uint8_t distance);
// Search into a caller's buffer (the endpoints keep one per thread, so a search allocates nothing
// once the buffer has grown).
bool quantum_search_into(std::string_view query, uint32_t page, uint32_t limit, std::string* out);
std::string quantum_stats();
void quantum_clear();
