// CSV records as writers produce them: fields split at the separator outside quotes; a field
// that begins with a quote runs to the closing quote, "" inside it is one quote, and separators,
// carriage returns and line feeds inside quotes belong to the field. Outside quotes a line feed
// ends the record and everything from a carriage return up to it is dropped. An empty field
// after the last separator does not count unless it was quoted. Records above kCsvMaxRecord bytes
// are skipped and counted; fields past kCsvMaxColumns are counted, not kept.
//
//   CsvReader rd(file, ',');
//   while (rd.next()) for (int i = 0; i < rd.field_count(); ++i) use(rd.field(i), rd.quoted(i));
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kCsvMaxColumns = 64;
inline constexpr size_t kCsvMaxRecord = 1u << 20;

class CsvReader {
 public:
  CsvReader(FILE* f, char separator) : f_(f), sep_(separator) { rec_.reserve(4096); }

  // Reads the next record (an empty line is a record of no fields). false at the end or on a
  // read error.
  bool next();
  long record_number() const { return number_; }  // 1, 2, … counting every record read
  int field_count() const { return kept_; }       // at most kCsvMaxColumns
  int total_fields() const { return total_; }
  std::string_view field(int i) const { return {rec_.data() + start_[i], len_[i]}; }
  bool quoted(int i) const { return quoted_[i]; }
  bool empty_record() const { return total_ == 0; }
  long oversize() const { return oversize_; }
  bool error() const { return error_; }

 private:
  int get() {
    if (pos_ == end_) {
      if (eof_) return -1;
      end_ = std::fread(buf_, 1, sizeof buf_, f_);
      pos_ = 0;
      if (end_ == 0) {
        eof_ = true;
        error_ = std::ferror(f_) != 0;
        return -1;
      }
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  void end_field(bool quoted);

  FILE* f_;
  char sep_;
  char buf_[65536];
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false, error_ = false;
  std::string rec_;  // field bytes of the current record, back to back
  size_t start_[kCsvMaxColumns] = {};
  size_t len_[kCsvMaxColumns] = {};
  bool quoted_[kCsvMaxColumns] = {};
  size_t field_begin_ = 0;
  int kept_ = 0, total_ = 0;
  long number_ = 0, oversize_ = 0;
  bool too_long_ = false;
};

// The column names of a load: from a keys list, a header record or "col_N".
struct CsvNames {
  std::vector<std::string> names;
  int count = 0;
  bool overflow = false;  // more than kCsvMaxColumns were given
  // Comma-separated words (comma whatever the separator), leading spaces dropped, empty ones skipped.
  void from_keys(const char* keys);
  // The record's fields as names (header), or col_1 … col_k for its k fields.
  void from_record(const CsvReader& r, bool header);
  const char* name(int i) const { return names[static_cast<size_t>(i)].c_str(); }
};
