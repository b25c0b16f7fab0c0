/*
 * Builds JSON result documents, prepares SQL text and parameters for binding, and opens shared
 * libraries at run time. A ResultDoc is filled in order: begin_row, then value for its columns,
 * and finish last, which gives the document away. The other functions keep no state between calls.
 */
#include "db/db_client.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

ResultDoc::ResultDoc() : root_(json_object_new_object()) {
  if (!root_) return;
  data_ = json_object_new_array();
  if (!data_) return;
  json_object_object_add(root_.get(), "status", json_object_new_string("success"));
  json_object_object_add(root_.get(), "data", data_);
}

void ResultDoc::begin_row() {
  row_ = json_object_new_object();
  if (row_) json_object_array_add(data_, row_);
  ++rows_;
}

void ResultDoc::value(const char* column, const char* text, size_t len) {
  if (!row_) return;
  // A repeated column name replaces the earlier value, so a row keeps only the last one.
  json_object_object_add(row_, column ? column : "unknown",
                         json_object_new_string_len(text ? text : "", text ? static_cast<int>(len) : 0));
}

JsonPtr ResultDoc::finish(long long count) {
  if (!ok()) return nullptr;
  json_object_object_add(root_.get(), "count", json_object_new_int64(count));
  // Moving the root out makes ok() false, so a second finish returns null.
  return std::move(root_);
}

bool mysql_markers(const char* sql, int max_param, int max_markers, std::string* out, int* order,
                   int* markers) {
  out->clear();
  *markers = 0;
  char quote = 0;
  for (const char* p = sql; *p; ++p) {
    char c = *p;
    if (quote) {
      out->push_back(c);
      if (c == '\\' && p[1]) {
        out->push_back(*++p);
      } else if (c == quote) {
        // A doubled quote closes here and reopens on the next character, so the text stays quoted.
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out->push_back(c);
      continue;
    }
    if (c == '$' && p[1] >= '1' && p[1] <= '9') {
      int n = 0;
      const char* q = p + 1;
      while (*q >= '0' && *q <= '9' && n <= max_param) n = n * 10 + (*q++ - '0');
      if (n > max_param || *markers >= max_markers) return false;
      // Markers may repeat or come out of order: "$2, $2, $1" gives "?, ?, ?" with order 1, 1, 0.
      order[(*markers)++] = n - 1;
      out->push_back('?');
      p = q - 1;
      continue;
    }
    out->push_back(c);
  }
  return true;
}

SqliteBind sqlite_bind_kind(const char* v, long long* out) {
  if (v[0] == 'N' && v[1] == 'U' && v[2] == 'L' && v[3] == 'L' && v[4] == '\0') return SqliteBind::kNull;
  const char* digits = v[0] == '-' ? v + 1 : v;
  // An empty string and a lone "-" have no digits and stay text.
  if (*digits == '\0') return SqliteBind::kText;
  for (const char* p = digits; *p; ++p)
    if (*p < '0' || *p > '9') return SqliteBind::kText;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (errno == ERANGE || *end != '\0') return SqliteBind::kText;  // too long for an integer: as written
  *out = n;
  return SqliteBind::kInt;
}

void* db_open_library(const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    void* h = dlopen(names[i], RTLD_LAZY | RTLD_LOCAL);
    if (h) return h;
  }
  return nullptr;
}
