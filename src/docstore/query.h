// The document query engine: answers a query text over one collection of the document store by
// reading the stored JSON texts in place (no document is parsed into a tree).
//
//   std::string out;
//   json_query(store, "books", "tolkien&sort=year&sort_dir=desc&limit=5", &out);
//   // {"results":[…],"total":3,"page":1,"limit":5,"total_pages":1}
//
// A query text is the search term, then "&"-separated NAME=value parameters. A parameter is only
// recognised at the start of a segment after the term, so "limit=" is never read inside
// "agg_limit=" or inside a filter value. With QueryForm::kPercentEncoded the text is split at its
// raw "&" first and every value is decoded once, so an escaped "&", quote or NUL stays in its value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class JsonStore;

// ---- reading stored JSON text ----

enum class JsonKind : uint8_t {
  kString,  // the text includes both quotes
  kNull,
  kBool,    // begins with 't' or 'f'
  kNumber,  // everything else: numbers, objects and arrays
};

struct JsonValue {
  std::string_view text;
  JsonKind kind = JsonKind::kNumber;
};

// The position just after the JSON value that starts at p (blanks skipped first), never past end:
// after a string's closing quote (a backslash skips the next byte), after the bracket closing an
// object or array (strings inside skipped), else at the first ']', '}', ',' or blank. Iterative:
// nesting depth costs no stack.
const char* json_value_end(const char* p, const char* end);

// The value at `path` ("a/b/0/c": member names as written between the quotes, segments starting
// with a digit index arrays) inside doc. An empty path is the whole document. false when the path
// does not exist (an index that does not fit 32 bits never exists).
bool json_value_at(std::string_view doc, std::string_view path, JsonValue* out);

// Reads the first 63 bytes of a value as a number; false when nothing can be read.
bool json_read_number(std::string_view v, double* out);

// ---- filters ----

enum class FilterOp : uint8_t { kEq, kNe, kGt, kLt, kGe, kLe };

struct JsonFilter {
  char field[64];   // path, cut to 63 bytes
  char value[256];  // cut to 255 bytes
  uint8_t field_len = 0;
  uint16_t value_len = 0;
  FilterOp op = FilterOp::kEq;
};

// "FIELD OP VALUE": the operator is the first of ">=", "<=", "!=", ">", "<", "=" (in that order of
// preference) found anywhere in the text. false when there is none (the filter is ignored).
bool json_filter_parse(std::string_view text, JsonFilter* out);
// Strings compare their raw inner text (= and != only), numbers as doubles, booleans against the
// word "true" (= and != only); null and a missing field never match.
bool json_filter_match(std::string_view doc, const JsonFilter& f);

// ---- rendering ----

// Appends {"PATH":value,…} for each comma-separated path of `list` that exists with a non-empty
// value, the member names being the paths as written (escaped). false (nothing appended) when no
// memory is left.
bool json_project_fields(std::string_view doc, std::string_view list, std::string* out);
// Appends the document's top-level members except those named in `list` (raw key text, at most
// 64 names). false (nothing appended) when doc is not an object or no memory is left.
bool json_exclude_fields(std::string_view doc, std::string_view list, std::string* out);

// ---- the query ----

enum class QueryForm : uint8_t {
  kDecoded,         // the text as written: values cannot hold "&"
  kPercentEncoded,  // as it arrives in a target: split at "&", then each value decoded once
};

// True when every "%" of text is followed by two hex digits (the encoded form decodes).
bool query_text_decodes(std::string_view text);

// Writes the answer JSON into *out (replacing its content; the buffer's capacity is reused).
// Without the store or the collection the documented empty answers are written; {"error":"mem"}
// when memory runs out. Takes the store's read lock for the duration of the query.
void json_query(const JsonStore& store, std::string_view collection, std::string_view text, std::string* out,
                QueryForm form = QueryForm::kDecoded);

// The process's store.
std::string json_query(std::string_view collection, std::string_view text);
