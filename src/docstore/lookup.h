// Document lookups: by id, by path inside a document, by a top-level member's value, and the
// expansion of reference members. Views point into the store, whose stored bytes never change or
// move once written: a caller may keep a view after the call (and copies what it needs).
//
//   JsonValue v;
//   if (json_get_path(store, "books", "7/author/name", &v)) use(v.text);   // "\"Tolkien\""
//
// Each function takes the store's read lock for its own duration; the forms without a store use
// the process's instance.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "docstore/query.h"
#include "docstore/store.h"

// Reads the decimal id of a reference: leading digits (none give 0). false when it does not fit
// 32 bits (no document has that id).
bool json_parse_id(std::string_view text, uint32_t* id);

// The first stored document of the collection (store order) whose id is `id`.
bool json_doc_get(const JsonStore& s, std::string_view collection, uint32_t id, std::string_view* out);
// As json_doc_get; with a non-empty path the value there instead (false when it does not exist).
bool json_doc_get_path(const JsonStore& s, std::string_view collection, uint32_t id, std::string_view path,
                       JsonValue* out);
// The newest document of the collection whose own top-level member `key` has the value text
// `value` (integers in decimal, other numbers with six decimals, "true"/"false", strings as
// stored); with a non-empty path the value there instead.
bool json_doc_find_by_field(const JsonStore& s, std::string_view collection, std::string_view key,
                            std::string_view value, std::string_view path, JsonValue* out);
// reference = "ID" or "ID/PATH" (ID of at most 31 bytes).
bool json_get_path(const JsonStore& s, std::string_view collection, std::string_view reference,
                   JsonValue* out);
// The document with each member FIELD of spec's "FIELD:COLLECTION,…" pairs (at most 1023 bytes)
// replaced by the document of COLLECTION whose id is the member's value. false when doc does not
// parse as a JSON object (or memory runs out).
bool json_expand(const JsonStore& s, std::string_view doc, std::string_view spec, std::string* out);

bool json_doc_get(std::string_view collection, uint32_t id, std::string_view* out);
bool json_doc_get_path(std::string_view collection, uint32_t id, std::string_view path, JsonValue* out);
bool json_doc_find_by_field(std::string_view collection, std::string_view key, std::string_view value,
                            std::string_view path, JsonValue* out);
bool json_get_path(std::string_view collection, std::string_view reference, JsonValue* out);
bool json_expand(std::string_view doc, std::string_view spec, std::string* out);
