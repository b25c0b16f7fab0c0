/*
 * Keeps one entry per table position for the value at a member path, plus lists of positions
 * ordered by number, by string and by boolean. add() reads the value out of a document and files
 * the position in the list of its kind; remove() undoes that. After bulk adds the lists are
 * unsorted until finish() runs, and the range searches behind estimate() and candidates() need
 * them sorted. The comparators read the entries through the positions, so an entry must not change
 * while its position is in a list.
 */
#include "docstore/field_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The same cut as value_matches() makes in query.cpp, so long strings compare alike with and
// without an index.
constexpr size_t kFilterText = 255;  // filters compare a string's first 255 bytes
// Equal to the cut in Query::sort_key, so an indexed sort orders strings as an unindexed one does.
constexpr size_t kSortText = 63;     // sorts its first 63

// Byte order first; when one text is a prefix of the other the shorter comes first, so "ab" sorts
// before "abc".
int compare(std::string_view a, std::string_view b) {
  int m = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (m != 0) return m;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// less falls back to the position on equal values, so pos has exactly one place and equal values
// stay in position order.
void insert_sorted(std::vector<uint32_t>* v, uint32_t pos, auto less) {
  v->insert(std::upper_bound(v->begin(), v->end(), pos, less), pos);
}

// The search reads the entry of pos through less, so that entry must still hold the value it was
// filed under. A pos that is not in the list changes nothing.
void erase_sorted(std::vector<uint32_t>* v, uint32_t pos, auto less) {
  auto it = std::lower_bound(v->begin(), v->end(), pos, less);
  if (it != v->end() && *it == pos) v->erase(it);
}

}  // namespace

bool FieldIndex::num_less(uint32_t a, uint32_t b) const {
  double x = col_[a].num, y = col_[b].num;
  return x != y ? x < y : a < b;
}

bool FieldIndex::str_less(uint32_t a, uint32_t b) const {
  int c = compare(text(col_[a], kFilterText), text(col_[b], kFilterText));
  return c != 0 ? c < 0 : a < b;
}

// Overwrites the entry without taking pos out of the ordered lists, so a position that is already
// indexed has to go through remove() first.
void FieldIndex::add(uint32_t pos, std::string_view doc, bool bulk) {
  // Grows by half at least, so adding positions one after another does not copy the column each
  // time: with 100 entries, pos 100 gives 150.
  if (col_.size() <= pos) col_.resize(std::max<size_t>(pos + 1, col_.size() + col_.size() / 2));
  Entry& e = col_[pos];
  e = Entry{};
  JsonValue v;
  // A document without the path keeps a kMissing entry and enters no list, so no filter finds it,
  // not even "!=".
  if (!json_value_at(doc, field_, &v)) return;
  switch (v.kind) {
    case JsonKind::kString: {
      // Drops the opening quote, and the closing one only if it is there: both "\"abc\"" and the
      // unterminated "\"abc" give abc.
      std::string_view in = v.text.size() >= 2
                                ? v.text.substr(1, v.text.size() - (v.text.back() == '"' ? 2 : 1))
                                : std::string_view();
      e.kind = kString;
      // Stored as an offset from the pool's base, which is why doc has to be a view into that pool
      // and not a copy.
      e.text = static_cast<uint32_t>(in.data() - pool_);
      e.len = static_cast<uint32_t>(in.size());
      break;
    }
    case JsonKind::kBool:
      e.kind = v.text[0] == 't' ? kTrue : kFalse;
      break;
    case JsonKind::kNull:
      e.kind = kNull;
      break;
    case JsonKind::kNumber:
      // NaN has no place in an ordering and would break the binary searches, so it is kept out of
      // nums_.
      e.kind = json_read_number(v.text, &e.num) && !std::isnan(e.num) ? kNumber : kUnreadable;
      break;
  }
  if (bulk) {
    // Bulk adds only append; one sort in finish() is cheaper than shifting a list at each
    // insertion.
    dirty_ = true;
    switch (e.kind) {
      case kNumber:
        nums_.push_back(pos);
        break;
      case kString:
        strs_.push_back(pos);
        break;
      case kTrue:
        trues_.push_back(pos);
        break;
      case kFalse:
        falses_.push_back(pos);
        break;
      default:
        break;
    }
    return;
  }
  auto nl = [this](uint32_t a, uint32_t b) { return num_less(a, b); };
  auto sl = [this](uint32_t a, uint32_t b) { return str_less(a, b); };
  switch (e.kind) {
    case kNumber:
      insert_sorted(&nums_, pos, nl);
      break;
    case kString:
      insert_sorted(&strs_, pos, sl);
      break;
    case kTrue:
      insert_sorted(&trues_, pos, std::less<uint32_t>());
      break;
    case kFalse:
      insert_sorted(&falses_, pos, std::less<uint32_t>());
      break;
    default:
      break;
  }
}

void FieldIndex::remove(uint32_t pos) {
  if (pos >= col_.size()) return;
  // The erase below is a binary search, so pending bulk adds have to be sorted first.
  finish();
  auto nl = [this](uint32_t a, uint32_t b) { return num_less(a, b); };
  auto sl = [this](uint32_t a, uint32_t b) { return str_less(a, b); };
  switch (col_[pos].kind) {
    case kNumber:
      erase_sorted(&nums_, pos, nl);
      break;
    case kString:
      erase_sorted(&strs_, pos, sl);
      break;
    case kTrue:
      erase_sorted(&trues_, pos, std::less<uint32_t>());
      break;
    case kFalse:
      erase_sorted(&falses_, pos, std::less<uint32_t>());
      break;
    default:
      break;
  }
  // Cleared last: the comparators above still needed the old value to find pos.
  col_[pos] = Entry{};
}

void FieldIndex::finish() {
  if (!dirty_) return;
  std::sort(nums_.begin(), nums_.end(), [this](uint32_t a, uint32_t b) { return num_less(a, b); });
  std::sort(strs_.begin(), strs_.end(), [this](uint32_t a, uint32_t b) { return str_less(a, b); });
  std::sort(trues_.begin(), trues_.end());
  std::sort(falses_.begin(), falses_.end());
  dirty_ = false;
}

bool FieldIndex::matches(uint32_t pos, const JsonFilter& f) const {
  const Entry& e = at(pos);
  std::string_view fv(f.value, f.value_len);
  switch (e.kind) {
    case kString: {
      bool eq = text(e, kFilterText) == fv;
      return f.op == FilterOp::kEq ? eq : f.op == FilterOp::kNe ? !eq : false;
    }
    case kTrue:
    case kFalse: {
      // Every filter value other than "true" counts as false, so "=no" matches a stored false.
      bool same = (e.kind == kTrue) == (fv == "true");
      return f.op == FilterOp::kEq ? same : f.op == FilterOp::kNe ? !same : false;
    }
    case kNumber: {
      double d = e.num, x = 0;
      // A filter value that is no number reads as 0, as it does in estimate() and candidates().
      if (!json_read_number(fv, &x)) x = 0;
      switch (f.op) {
        case FilterOp::kEq:
          return d == x;
        case FilterOp::kNe:
          return d != x;
        case FilterOp::kGt:
          return d > x;
        case FilterOp::kLt:
          return d < x;
        case FilterOp::kGe:
          return d >= x;
        case FilterOp::kLe:
          return d <= x;
      }
      return false;
    }
    default:
      // Null, missing and unreadable values match no operator, "!=" included.
      return false;
  }
}

void FieldIndex::sort_key(uint32_t pos, double* num, const char** txt, uint32_t* len) const {
  const Entry& e = at(pos);
  *num = 0;
  *txt = nullptr;
  *len = 0;
  if (e.kind == kString) {
    std::string_view t = text(e, kSortText);
    *txt = t.data();
    *len = static_cast<uint32_t>(t.size());
  } else if (e.kind == kNumber && std::isfinite(e.num)) {
    *num = e.num;
  }
}

// Gives an empty range with lo == hi at the insertion point when no string equals v.
void FieldIndex::str_range(std::string_view v, size_t* lo, size_t* hi) const {
  auto key_less = [&](uint32_t p, std::string_view k) { return compare(text(col_[p], kFilterText), k) < 0; };
  auto less_key = [&](std::string_view k, uint32_t p) { return compare(k, text(col_[p], kFilterText)) < 0; };
  *lo = static_cast<size_t>(std::lower_bound(strs_.begin(), strs_.end(), v, key_less) - strs_.begin());
  *hi = static_cast<size_t>(std::upper_bound(strs_.begin(), strs_.end(), v, less_key) - strs_.begin());
}

void FieldIndex::num_range(double x, FilterOp op, size_t* lo, size_t* hi) const {
  auto below = [&](uint32_t p, double k) { return col_[p].num < k; };
  auto above = [&](double k, uint32_t p) { return k < col_[p].num; };
  // Two bounds serve every operator. With values 1, 2, 2, 5 and x = 2 first_ge is 1 and first_gt
  // is 3, so ">" takes [3, 4) and "<=" takes [0, 3).
  size_t first_ge =
      static_cast<size_t>(std::lower_bound(nums_.begin(), nums_.end(), x, below) - nums_.begin());
  size_t first_gt =
      static_cast<size_t>(std::upper_bound(nums_.begin(), nums_.end(), x, above) - nums_.begin());
  switch (op) {
    case FilterOp::kEq:
      *lo = first_ge, *hi = first_gt;
      return;
    case FilterOp::kGt:
      *lo = first_gt, *hi = nums_.size();
      return;
    case FilterOp::kGe:
      *lo = first_ge, *hi = nums_.size();
      return;
    case FilterOp::kLt:
      *lo = 0, *hi = first_ge;
      return;
    case FilterOp::kLe:
      *lo = 0, *hi = first_gt;
      return;
    case FilterOp::kNe:
      *lo = first_ge, *hi = first_gt;
      return;  // the excluded range
  }
}

// One path may hold different kinds in different documents, so the counts for numbers, strings and
// booleans are added up.
size_t FieldIndex::estimate(const JsonFilter& f) const {
  std::string_view fv(f.value, f.value_len);
  double x = 0;
  if (!json_read_number(fv, &x)) x = 0;
  size_t n = 0, lo, hi;
  // Against NaN only "!=" holds, and it holds for each indexed number; a binary search for NaN
  // would be meaningless.
  if (!std::isnan(x)) {
    num_range(x, f.op, &lo, &hi);
    n += f.op == FilterOp::kNe ? nums_.size() - (hi - lo) : hi - lo;
  } else if (f.op == FilterOp::kNe) {
    n += nums_.size();
  }
  if (f.op == FilterOp::kEq || f.op == FilterOp::kNe) {
    str_range(fv, &lo, &hi);
    n += f.op == FilterOp::kEq ? hi - lo : strs_.size() - (hi - lo);
    bool t = fv == "true";
    // "= true" and "!= false" both pick trues_; "= false" and "!= true" both pick falses_.
    n += (f.op == FilterOp::kEq) == t ? trues_.size() : falses_.size();
  }
  return n;
}

void FieldIndex::candidates(const JsonFilter& f, std::vector<uint32_t>* out) const {
  out->clear();
  std::string_view fv(f.value, f.value_len);
  double x = 0;
  if (!json_read_number(fv, &x)) x = 0;
  size_t lo, hi;
  int parts = 0;
  bool sorted_by_pos = true;
  // Appends one slice and notes whether the result is still in position order, which holds only
  // for a single slice that was itself in that order.
  auto take = [&](const std::vector<uint32_t>& v, size_t a, size_t b, bool pos_order) {
    if (a >= b) return;
    out->insert(out->end(), v.begin() + static_cast<std::ptrdiff_t>(a),
                v.begin() + static_cast<std::ptrdiff_t>(b));
    if (++parts > 1 || !pos_order) sorted_by_pos = false;
  };
  if (!std::isnan(x)) {
    num_range(x, f.op, &lo, &hi);
    if (f.op == FilterOp::kNe) {
      take(nums_, 0, lo, false);
      take(nums_, hi, nums_.size(), false);
    } else {
      take(nums_, lo, hi, f.op == FilterOp::kEq);  // equal numbers are in position order
    }
  } else if (f.op == FilterOp::kNe) {
    take(nums_, 0, nums_.size(), false);
  }
  if (f.op == FilterOp::kEq || f.op == FilterOp::kNe) {
    str_range(fv, &lo, &hi);
    if (f.op == FilterOp::kEq) {
      take(strs_, lo, hi, true);
    } else {
      take(strs_, 0, lo, false);
      take(strs_, hi, strs_.size(), false);
    }
    bool t = fv == "true";
    take((f.op == FilterOp::kEq) == t ? trues_ : falses_, 0,
         ((f.op == FilterOp::kEq) == t ? trues_ : falses_).size(), true);
  }
  // Slices ordered by value, or several joined, are put back in store order so that a query sees
  // documents in the same order as a full scan.
  if (!sorted_by_pos) std::sort(out->begin(), out->end());
}
