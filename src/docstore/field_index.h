// A secondary index on one member path of one collection: for every document of the collection
// the value at the path (kind, number, string text as a view into the data pool), and the
// documents ordered by number, by string and by boolean, so a filter on the path becomes a range
// of positions and a sort on it reads a key without touching the document text.
//
//   FieldIndex ix(collection_slot, "price", pool_base);
//   ix.add(pos, doc_text, false);               // every insert; bulk = true defers ordering
//   ix.finish();                                // after bulk adds
//   std::vector<uint32_t> cand;
//   ix.candidates(filter, &cand);               // positions in store order
//
// Guarded by the document store's lock (writers exclusive, queries shared); the texts it points at
// are in the store's pool, which only grows.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/query.h"

class FieldIndex {
 public:
  enum Kind : uint8_t { kMissing, kString, kNumber, kUnreadable, kTrue, kFalse, kNull };
  struct Entry {
    double num = 0;     // kNumber: the value as the filters read it
    uint32_t text = 0;  // kString: pool offset of the inner text (escapes kept)
    uint32_t len = 0;   // its length in bytes
    Kind kind = kMissing;
  };

  FieldIndex(int collection, std::string field, const char* pool)
      : collection_(collection), field_(std::move(field)), pool_(pool) {}

  int collection() const { return collection_; }
  const std::string& field() const { return field_; }
  size_t size() const { return nums_.size() + strs_.size() + trues_.size() + falses_.size(); }

  // Records the document at table position pos (its text lies in the pool). bulk: the orders are
  // rebuilt by finish() instead of kept at each add.
  void add(uint32_t pos, std::string_view doc, bool bulk);
  void remove(uint32_t pos);
  void finish();

  const Entry& at(uint32_t pos) const {
    static const Entry kNone;
    return pos < col_.size() ? col_[pos] : kNone;
  }
  // Exactly json_filter_match on the indexed value.
  bool matches(uint32_t pos, const JsonFilter& f) const;
  // The sort key as the query engine takes it from the document: a string's inner text cut to 63
  // bytes, a finite number, else the number 0.
  void sort_key(uint32_t pos, double* num, const char** text, uint32_t* len) const;
  // How many documents the filter can match (an upper bound from the orders), and their positions
  // in store order.
  size_t estimate(const JsonFilter& f) const;
  void candidates(const JsonFilter& f, std::vector<uint32_t>* out) const;

 private:
  std::string_view text(const Entry& e, size_t cap) const {
    return {pool_ + e.text, e.len < cap ? e.len : cap};
  }
  bool num_less(uint32_t a, uint32_t b) const;
  bool str_less(uint32_t a, uint32_t b) const;
  // [lo, hi) of strs_ whose text (cut to 255 bytes) equals v; of nums_ for the number range.
  void str_range(std::string_view v, size_t* lo, size_t* hi) const;
  void num_range(double x, FilterOp op, size_t* lo, size_t* hi) const;

  int collection_;
  std::string field_;
  const char* pool_;
  std::vector<Entry> col_;                // by table position
  std::vector<uint32_t> nums_;            // kNumber positions by (num, pos)
  std::vector<uint32_t> strs_;            // kString positions by (text cut to 255 bytes, pos)
  std::vector<uint32_t> trues_, falses_;  // by pos
  bool dirty_ = false;
};
