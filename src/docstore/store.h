// Document store: named collections of JSON documents in one System V segment (layout in
// store_format.h), filled from JSON, JSON-lines and CSV texts, read by every worker thread.
//
//   JsonStore st(key);                          // tests use their own key; the server uses kKey
//   st.init(8);                                 // 8 MiB, removed and created afresh
//   st.index("books", text, len);               // a JSON array or JSON lines
//   {
//     StoreReader r(st);                        // holds the read lock
//     int c = r.find("books");
//     for (DocRef d : r.docs(c)) use(d.id, d.text);
//   }
//
// The free functions json_store_init, json_store_index … call the process's instance.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <atomic>
#include <memory>
#include <vector>

#include "common/c_ptr.h"
#include "common/rw_lock.h"
#include "common/shm_segment.h"
#include "docstore/field_index.h"
#include "docstore/journal.h"
#include "docstore/store_format.h"

struct json_object;

// Writers first (see common/rw_lock.h): a thread never takes the read lock twice.
using StoreLock = WriterFirstRwLock;

// One stored document as readers see it: views into the segment, valid while the reader that
// produced them holds the read lock.
struct DocRef {
  uint32_t id = 0;
  uint32_t pos = 0;       // position in the document table
  std::string_view text;  // the stored serialisation (NUL-terminated in the segment)
};

class StoreReader;

// What one load did. reason names the first fault: the line and column where the text stops
// parsing, the element or line that is not an object, the member that holds no array, a full store.
struct LoadReport {
  int stored = 0;
  int dropped = 0;            // no room
  int rejected = 0;           // parsed, but not an object or not finite
  int skipped = 0;            // did not parse
  bool failed_whole = false;  // nothing could be read as documents (or no store, a 17th collection)
  std::string reason;
  int failed() const { return dropped + rejected + skipped; }
};

// Single-document writes (admin routes).
enum class DocWrite { kOk, kNoStore, kNoCollection, kNotObject, kNoId, kExists, kNotFound, kFull, kJournal };

class JsonStore {
 public:
  explicit JsonStore(int key = store_format::kKey);
  // Detaches; a segment this instance created is marked for removal (attached readers keep it).
  ~JsonStore();
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  // Removes any segment with the key and creates max(size_mb, 8) MiB (capped at 4095 MiB, with a
  // console line), owner-only. 0 at once when this instance already has its store.
  int init(int size_mb);
  // The same under another key (side-by-side servers); the key is kept only when the store is made.
  int init(int size_mb, int key);
  bool ready() const;

  // Collection slot by exact name, -1 when none.
  int collection_find(std::string_view name) const;

  // A JSON array (its object elements) or JSON lines (one object per line). 0 when every parsable
  // object was stored; -1 without the store or a name, for a 17th collection, a text that is
  // neither, or when a document was dropped for lack of room (what fitted stays).
  int index(std::string_view collection, const char* text, size_t length);
  // The same with what it did. The text may also be one object whose member "data", "items",
  // "documents", "products" or the collection's own name (first found, in that order) is the array.
  int index(std::string_view collection, const char* text, size_t length, LoadReport* report);

  // One document (a JSON object with an integer "id" or "entity_id"). insert: kExists when the
  // collection holds a document with that id (the collection is created when missing). replace:
  // every document with that id is removed and the new one stored; kNotFound when there is none.
  DocWrite insert(std::string_view collection, std::string_view json, bool replace, uint32_t* id);
  // Removes every document of the collection with that id: path lookups, field lookups, searches
  // and indexes stop seeing them (their space is not reused). kNotFound when there is none.
  DocWrite remove(std::string_view collection, uint32_t id, uint32_t* removed);
  // Bumped by every single-document write of collection slot c: search answers cached before it
  // are not answered after it.
  uint32_t generation(int c) const {
    return c >= 0 && c < static_cast<int>(store_format::kMaxCollections)
               ? gen_[c].load(std::memory_order_acquire)
               : 0;
  }

  // A secondary index on member path `field` of the collection (created empty when missing), kept
  // by every later write. 0, or -1 without the store, for a 17th collection or an empty path;
  // already indexed is 0.
  int add_index(std::string_view collection, std::string_view field);
  // "field" names of the collection's indexes.
  std::vector<std::string> indexes(std::string_view collection) const;

  // Opens "<dir>/docstore.journal", replays it over what start-up loaded, then records every later
  // write there before it is acknowledged. -1 with *why when it cannot be opened or read.
  int open_journal(const std::string& dir, JournalSync sync, std::string* why);
  // Rows of a CSV file, one document each. Same results as index.
  int load_csv(std::string_view collection, const char* path, int start_line, const char* keys,
               char separator, bool has_header);
  // Stores one object under collection slot c (takes the write lock). false when the document did
  // not fit; fields that do not fit are skipped.
  bool put(json_object* object, uint32_t sequence, int c);

  // {"collection":…,"doc_count":…,…}; {"error":"not initialized"} without the store. An unknown
  // name reports the totals under that name; nullptr or "" is "*".
  std::string stats(const char* collection) const;

  // Largest text that can still fit the data pool (admin and start-up refuse bigger files before
  // reading them). 0 without the store.
  uint64_t pool_capacity() const;

  // Test hooks: the segment id, and a full walk of chains, counts and membership under the read
  // lock; why names the first fault.
  int shm_id() const { return shm_id_; }
  bool sanity_check(std::string* why = nullptr) const;

 private:
  friend class StoreReader;
  // REQUIRES: mu_ held for writing.
  int find_or_create(std::string_view name);
  bool put_locked(json_object* object, uint32_t sequence, int c, uint32_t* pos_out = nullptr);
  uint32_t remove_locked(int c, uint32_t id);
  void index_doc_locked(int c, uint32_t pos, bool bulk);
  void finish_indexes_locked(int c);

  // Set once by init (under mu_ for writing), then constant
  int key_;
  ShmAttachment seg_;
  int shm_id_ = -1;
  store_format::Geometry geo_{};
  // Guarded by mu_: every byte of the segment and last_ (readers shared, loaders exclusive)
  mutable StoreLock mu_;
  uint32_t last_[store_format::kMaxCollections] = {};  // position of each collection's last doc
  uint32_t deleted_ = 0;                               // removed documents (tombstones)
  std::vector<std::unique_ptr<FieldIndex>> indexes_;
  DocJournal journal_;
  bool replaying_ = false;  // journal replay: writes are not journaled again
  bool bulk_ = false;       // a load: index orders are rebuilt once at its end
  // Written under mu_, read without it by the search route.
  std::atomic<uint32_t> gen_[store_format::kMaxCollections] = {};
};

// Read access under the store's read lock, held for the reader's lifetime. No allocation.
class StoreReader {
 public:
  explicit StoreReader(const JsonStore& s);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  bool ready() const { return h_ != nullptr; }
  const store_format::StoreHeader* header() const { return h_; }
  int find(std::string_view name) const;  // collection slot, -1 when none
  uint32_t count(int c) const;            // documents of slot c (0 for a bad slot)
  // The document at table position pos (REQUIRES: pos < header()->doc_count).
  DocRef at(uint32_t pos) const;

  // The documents of slot c in store order: for (DocRef d : reader.docs(c)).
  class Iter {
   public:
    Iter(const StoreReader* r, uint32_t pos) : r_(r), pos_(pos) {}
    DocRef operator*() const { return r_->at(pos_); }
    Iter& operator++() {
      pos_ = r_->members_[pos_].next;
      return *this;
    }
    bool operator!=(const Iter& o) const { return pos_ != o.pos_; }
    uint32_t pos() const { return pos_; }

   private:
    const StoreReader* r_;
    uint32_t pos_;
  };
  struct Range {
    Iter b, e;
    Iter begin() const { return b; }
    Iter end() const { return e; }
  };
  Range docs(int c) const;

  // The first document of slot c in store order whose id is `id`, through the id bucket chain.
  bool find_id(int c, uint32_t id, DocRef* out) const;
  // The index on member path `field` of slot c, nullptr when none.
  const FieldIndex* index(int c, std::string_view field) const;
  // Whether table position pos belongs to slot c.
  bool member(uint32_t pos, int c) const { return members_[pos].collection == static_cast<uint32_t>(c); }
  // The table position of the document field entry e was made for (kNone when none): the newest
  // document with e's id whose text lies before e's key in the pool, since a document's field
  // texts follow its own text.
  uint32_t field_owner(const store_format::FieldEntry& e) const;
  // The field chain head of bucket hash mod 8192, and an entry and pool text by position/offset.
  uint32_t field_head(uint32_t hash) const;
  const store_format::FieldEntry& field(uint32_t pos) const { return fields_[pos]; }
  std::string_view pool_text(uint32_t offset, uint32_t length) const { return {pool_ + offset, length}; }

 private:
  std::shared_lock<StoreLock> lock_;
  const JsonStore* s_;
  const store_format::StoreHeader* h_ = nullptr;
  const uint32_t* doc_buckets_ = nullptr;
  const uint32_t* field_buckets_ = nullptr;
  const store_format::FieldEntry* fields_ = nullptr;
  const store_format::StoredDoc* docs_ = nullptr;
  const store_format::DocMember* members_ = nullptr;
  const char* pool_ = nullptr;
};

// Reading a whole collection file (admin loads and start-up): refused before reading when it
// cannot fit the data pool.
enum class FileRead { kOk, kCannotOpen, kNotRegular, kEmpty, kTooLarge, kNoMemory, kReadError };
// Reads the regular file `path` of at most `max` bytes into *text (NUL-terminated; *length
// without the NUL). errno is kept for kCannotOpen.
FileRead json_read_file(const char* path, uint64_t max, MallocPtr<char>* text, size_t* length);
const char* json_read_file_reason(FileRead r);

// The process's instance (key 0x4A534F4E).
JsonStore& json_store();

int json_store_init(int size_mb, int key = store_format::kKey);
int json_collection_find(const char* name);  // -1 when none
int json_store_index(const char* collection, const char* text, size_t length);
// Takes the write lock itself; drops the document when it does not fit.
void json_store_put(json_object* object, uint32_t sequence, int collection);
int json_store_load_csv(const char* collection, const char* path, int start_line, const char* keys,
                        char separator, int has_header);
// Newly allocated (free()), nullptr when memory runs out.
char* json_store_stats(const char* collection);
// After the start-up loads: opens and replays the journal (persist non-zero; fsync "always",
// "everysec" or "no") and builds the indexes of `index_fields` ("COLLECTION FIELD…[; …]"). -1,
// with a console line, when either cannot be done: the server must not run without them.
int json_store_start_extras(const char* persistence_dir, int persist, const char* fsync,
                            const char* index_fields);
// The process store's sanity_check (tests).
bool store_sanity_check();
