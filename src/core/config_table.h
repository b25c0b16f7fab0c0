// The configuration key table (for core and its tests). One row per key of the configuration
// file says which field the key writes and how its value is read, the key's default, its line in
// the console printout and its member in the /config document. The reader (config_apply_line), the defaults
// (config_fill_defaults), the printout (config_print) and the document (config_json) are loops over
// this table: a new key is a field in Config and one row in config_keys.cpp.
//
//   row("port", VK_FIELD(port), "8080").printed(PrintSection::Server, "Port:")
//                                      .reported(JsonSection::Server, "port"),
//
// Rows stand in printout order; /config takes its sections in its own order and, inside a
// section, the rows in table order. A row that shows a derived value (a word for a number, a
// masked secret, a size in MB) names a formatter; without one the field is shown as it is.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <type_traits>

#include "core/config.h"

class JsonText;

namespace config_keys {

enum class FieldType : uint8_t { None, Int, U32, Text };

// A field of Config by offset; `size` is the text capacity including the terminator.
struct Field {
  FieldType type;
  uint32_t offset;
  uint32_t size;
};

template <class T>
constexpr Field field_of(size_t offset) {
  if constexpr (std::is_same_v<T, int>) {
    return {FieldType::Int, static_cast<uint32_t>(offset), sizeof(int)};
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return {FieldType::U32, static_cast<uint32_t>(offset), sizeof(uint32_t)};
  } else {
    static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>,
                  "a key writes an int, a u32 or a text field");
    return {FieldType::Text, static_cast<uint32_t>(offset), sizeof(T)};
  }
}
#define VK_FIELD(name) ::config_keys::field_of<decltype(Config::name)>(offsetof(Config, name))

inline int& int_at(Config& c, const Field& f) {
  return *reinterpret_cast<int*>(reinterpret_cast<char*>(&c) + f.offset);
}
inline int int_at(const Config& c, const Field& f) {
  return *reinterpret_cast<const int*>(reinterpret_cast<const char*>(&c) + f.offset);
}
inline uint32_t& u32_at(Config& c, const Field& f) {
  return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(&c) + f.offset);
}
inline uint32_t u32_at(const Config& c, const Field& f) {
  return *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(&c) + f.offset);
}
inline char* text_at(Config& c, const Field& f) {
  return reinterpret_cast<char*>(&c) + f.offset;
}
inline const char* text_at(const Config& c, const Field& f) {
  return reinterpret_cast<const char*>(&c) + f.offset;
}

// Printout sections in print order (CACHE RULES carries the rule count in its heading).
enum class PrintSection : uint8_t {
  None,
  Server,
  AuthCache,
  Admin,
  CacheRules,
  FullText,
  AutoComplete,
  Persistence,
  Aof,
  Graph,
  Ddos,
  Fuzzy,
  Searchable,
  Tls,
  Hsts,
  Analytics,
  Timeouts,
  Compression,
  RateLimit,
  CacheAdvanced,
  Health,
  Logging,
};

// /config sections in document order.
enum class JsonSection : uint8_t {
  None,
  Server,
  FullText,
  AutoComplete,
  Persistence,
  Ddos,
  Fuzzy,
  Graph,
  Tls,
  Hsts,
  Analytics,
  Timeouts,
  Compression,
  RateLimit,
  CacheAdvanced,
  Health,
  Logging,
  Admin,
};

// Printout lines: "    <label padded to 28> <value>" and free lines.
class PrintOut {
 public:
  explicit PrintOut(FILE* f) : f_(f) {}
  void row(const char* label, const char* value);
  void row(const char* label, long long value);
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  FILE* f_;
};

// /config members of the open section, one per line; texts escaped.
class JsonOut {
 public:
  explicit JsonOut(JsonText& t);
  void section(const char* name);
  void num(const char* name, long long v);
  void flag(const char* name, bool v);
  void text(const char* name, const char* v);
  void finish();

 private:
  void member(const char* name);
  JsonText& t_;
  int sections_ = 0;
  int members_ = 0;
};

struct KeyRow;
// Applies `value` for the row's key; `rest` is the part of the key after a prefix form ("" for
// an exact key).
using ApplyFn = void (*)(Config& c, const KeyRow& row, const char* rest, const char* value);
using PrintFn = void (*)(PrintOut& out, const Config& c, const KeyRow& row);
using JsonFn = void (*)(JsonOut& out, const Config& c, const KeyRow& row);

enum class Match : uint8_t { Exact, Prefix };

struct KeyRow {
  const char* key;
  Match match;
  // Shown when the row names no formatter; None for list settings and the admin prefix.
  Field field;
  // nullptr: read by the field's type (int saturated then clamped to lo..hi, u32, text cut).
  ApplyFn apply;
  int lo, hi;
  // The default as a file would write it, read by `apply`; nullptr when the field stays zero or
  // another row sets it.
  const char* def;
  // Printout line (None: not printed) and /config member (None: not reported); a null formatter
  // shows the field as it is.
  PrintSection print;
  const char* label;
  PrintFn print_fmt;
  JsonSection json;
  const char* member;
  JsonFn json_fmt;

  constexpr KeyRow clamp(int l, int h) const {
    KeyRow r = *this;
    r.lo = l;
    r.hi = h;
    return r;
  }
  constexpr KeyRow parse(ApplyFn f) const {
    KeyRow r = *this;
    r.apply = f;
    return r;
  }
  constexpr KeyRow printed(PrintSection s, const char* l, PrintFn f = nullptr) const {
    KeyRow r = *this;
    r.print = s;
    r.label = l;
    r.print_fmt = f;
    return r;
  }
  constexpr KeyRow reported(JsonSection s, const char* m, JsonFn f = nullptr) const {
    KeyRow r = *this;
    r.json = s;
    r.member = m;
    r.json_fmt = f;
    return r;
  }
};

// A key shown nowhere, read by its field's type; the modifiers above add the rest.
constexpr KeyRow row(const char* key, Field field, const char* def) {
  KeyRow r{};
  r.key = key;
  r.match = Match::Exact;
  r.field = field;
  r.lo = INT_MIN;
  r.hi = INT_MAX;
  r.def = def;
  return r;
}
constexpr KeyRow prefix_row(const char* key, ApplyFn apply) {
  KeyRow r = row(key, Field{FieldType::None, 0, 0}, nullptr).parse(apply);
  r.match = Match::Prefix;
  return r;
}

// The table, in printout order.
std::span<const KeyRow> table();
// The exact row for `key`, else the prefix row it starts with (its remainder in *rest); nullptr
// when neither: exact keys win, so searchable_size_mb is a key and not a collection setting.
const KeyRow* find(const char* key, const char** rest);
// Applies one value through the row (its own parser or the field's).
void apply(Config& c, const KeyRow& row, const char* rest, const char* value);

// Shared readers: decimal with optional sign, leading digits only, 0 without digits, saturated.
int parse_int(const char* v);
void copy_text(char* dst, size_t cap, const char* src);
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}

// List keys and prefix forms (config_lists.cpp).
void lists_fill_defaults(Config& c);
void apply_cache_rule(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_ft_index(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_ac_index(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_json_path_index(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_searchable_index(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_analytics_watch(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_analytics_ignore(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_db_setting(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_json_path_setting(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_searchable_setting(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_ft_index_setting(Config& c, const KeyRow& row, const char* rest, const char* v);
void apply_ac_index_setting(Config& c, const KeyRow& row, const char* rest, const char* v);

}  // namespace config_keys

// Publishes a new admin path prefix (config.cpp); the prefix lives outside the record.
void config_set_admin_prefix(const char* v);
