/*
 * Splits CSV input into records with a byte-driven state machine and derives column names. next()
 * appends unescaped bytes to one shared buffer and end_field() notes where each field lies in it,
 * so views from field() last only until the following next(). CsvNames copies its names, either
 * from a keys list or from the record just read.
 */
#include "docstore/csv_reader.h"

void CsvReader::end_field(bool quoted) {
  // For the record a,b the buffer holds ab: field 0 has start 0 and length 1, field 1 has start 1
  // and length 1.
  if (kept_ < kCsvMaxColumns && !too_long_) {
    start_[kept_] = field_begin_;
    len_[kept_] = rec_.size() - field_begin_;
    quoted_[kept_] = quoted;
    ++kept_;
  }
  ++total_;
  field_begin_ = rec_.size();
}

bool CsvReader::next() {
  for (;;) {
    rec_.clear();
    field_begin_ = 0;
    kept_ = total_ = 0;
    too_long_ = false;
    int ch = get();
    if (ch < 0) return false;
    ++number_;
    enum { kStart, kPlain, kQuoted, kQuoteSeen, kAfterCr } st = kStart;
    bool quoted = false;  // the current field began with a quote
    size_t raw = 0;
    for (; ch >= 0; ch = get()) {
      // Past the limit bytes are no longer stored, but the states keep advancing, so the record's
      // true end is found even beyond quoted line feeds.
      if (++raw > kCsvMaxRecord) too_long_ = true;
      char c = static_cast<char>(ch);
      if (st == kQuoted) {
        if (c == '"') {
          st = kQuoteSeen;
        } else if (!too_long_) {
          rec_.push_back(c);
        }
        continue;
      }
      if (st == kQuoteSeen) {
        if (c == '"') {  // "" inside quotes
          if (!too_long_) rec_.push_back('"');
          st = kQuoted;
          continue;
        }
        st = kPlain;  // closing quote; what follows up to the separator is kept as written
      }
      if (c == '\n') break;
      if (st == kAfterCr) continue;
      if (c == '\r') {
        st = kAfterCr;
        continue;
      }
      if (c == sep_) {
        end_field(quoted);
        quoted = false;
        st = kStart;
        continue;
      }
      if (st == kStart && c == '"') {
        quoted = true;
        st = kQuoted;
        continue;
      }
      st = kPlain;
      if (!too_long_) rec_.push_back(c);
    }
    if (too_long_) {
      ++oversize_;
      continue;
    }
    // The field after the last separator counts when it has bytes or was quoted.
    bool pending = rec_.size() > field_begin_ || quoted || st == kQuoted || st == kQuoteSeen;
    if (pending) end_field(quoted);
    return true;
  }
}

void CsvNames::from_keys(const char* keys) {
  const char* p = keys;
  while (*p) {
    while (*p == ' ') ++p;
    const char* s = p;
    while (*p && *p != ',') ++p;
    if (p > s) {
      if (count < kCsvMaxColumns) {
        names.emplace_back(s, p);
        ++count;
      } else {
        overflow = true;
      }
    }
    if (*p == ',') ++p;
  }
}

void CsvNames::from_record(const CsvReader& r, bool header) {
  for (int i = 0; i < r.field_count(); ++i) {
    if (header)
      names.emplace_back(r.field(i));
    else
      names.emplace_back("col_" + std::to_string(i + 1));
    ++count;
  }
  // field_count() stops at the limit, so the total decides: 70 fields give 64 names and overflow.
  overflow = r.total_fields() > kCsvMaxColumns;
}
