#include "quantum/endpoints.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/c_ptr.h"
#include "core/config.h"
#include "core/load_file.h"
#include "quantum/engine.h"
#include "wire/json_body.h"
#include "wire/request.h"

namespace {

constexpr size_t kPublicQueryMax = 255;
constexpr size_t kAdminQueryMax = 511;
constexpr uint32_t kDefaultLimit = 20;
constexpr uint32_t kMaxLimit = 100;
// A thread's answer buffer is kept between searches up to this size; a larger one (a page of big
// documents) is given back before the next search.
constexpr size_t kKeepBuffer = 1 << 20;

thread_local std::string t_body;

// Value of the parameter `name` in the query of `target` (after its "?"); data() is nullptr when the
// parameter is absent.
std::string_view param(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view params = target.substr(q + 1);
  for (size_t at = 0; at <= params.size();) {
    size_t end = params.find('&', at);
    std::string_view p = params.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (p.size() > name.size() && p.substr(0, name.size()) == name && p[name.size()] == '=')
      return p.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

long long to_number(std::string_view v) {
  char digits[24];
  size_t n = v.size() < sizeof digits - 1 ? v.size() : sizeof digits - 1;
  std::memcpy(digits, v.data(), n);
  digits[n] = '\0';
  return std::strtoll(digits, nullptr, 10);
}

// page: 0, absent or not a positive number gives 1.
uint32_t parse_page(std::string_view v) {
  long long x = v.data() ? to_number(v) : 0;
  if (x <= 0) return 1;
  return x > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(x);
}

// limit: 0 or absent gives 20; negative or above 100 gives 100.
uint32_t parse_limit(std::string_view v) {
  long long x = v.data() ? to_number(v) : 0;
  if (x == 0) return kDefaultLimit;
  if (x < 0 || x > kMaxLimit) return kMaxLimit;
  return static_cast<uint32_t>(x);
}

int search(const EndpointRequest& req, Answer* a, size_t max_query) {
  std::string_view raw = param(req.path, "q");
  if (raw.data() == nullptr) {
    a->error(400, "Missing q parameter");
    return 0;
  }
  if (raw.size() > max_query) raw = raw.substr(0, max_query);
  char query[kAdminQueryMax + 1];
  size_t qlen = percent_decode(raw, query, sizeof query);
  if (std::memchr(query, '\0', qlen) != nullptr) {
    a->error(400, "Invalid query");  // a NUL would end the query early for every C caller
    return 0;
  }
  uint32_t page = parse_page(param(req.path, "page"));
  uint32_t limit = parse_limit(param(req.path, "limit"));
  // fuzzy= and distance= are accepted: the fuzzy search gives the same answer.
  if (t_body.capacity() > kKeepBuffer) std::string().swap(t_body);
  if (!quantum_search_into(std::string_view(query, qlen), page, limit, &t_body) || t_body.empty()) {
    a->error(500, "Search failed");
    return 0;
  }
  a->json(t_body);
  return 0;
}

// A member that must be a string without NUL bytes when present. False for any other value.
bool string_member(json_object* doc, const char* name, std::string* out) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(doc, name, &v) || json_object_is_type(v, json_type_null)) return true;
  if (!json_object_is_type(v, json_type_string)) return false;
  size_t len = static_cast<size_t>(json_object_get_string_len(v));
  const char* s = json_object_get_string(v);
  if (std::strlen(s) != len) return false;
  out->assign(s, len);
  return true;
}

}  // namespace

int quantum_public_search(const EndpointRequest& req, Answer* a) {
  return search(req, a, kPublicQueryMax);
}

int quantum_admin_search(const EndpointRequest& req, Answer* a) {
  return search(req, a, kAdminQueryMax);
}

int quantum_admin_stats(const EndpointRequest&, Answer* a) {
  a->json_document(quantum_stats(), true, "Failed to get quantum stats");
  return 0;
}

int quantum_admin_load(const EndpointRequest& req, Answer* a) {
  JsonPtr doc = json_body(req, a, true);
  if (!doc) return 0;
  std::string file;
  if (!string_member(doc.get(), "file", &file) || file.empty()) {
    a->error(400, "Missing file");
    return 0;
  }
  uint32_t hash_size = 0;
  json_object* h = nullptr;
  if (json_object_object_get_ex(doc.get(), "hash_size", &h) && !json_object_is_type(h, json_type_null)) {
    if (!json_object_is_type(h, json_type_int) && !json_object_is_type(h, json_type_double)) {
      a->error(400, "Invalid hash_size");
      return 0;
    }
    // Negative and huge sizes go on as the largest value: the engine refuses them as too large.
    int64_t v = json_object_get_int64(h);
    hash_size = v < 0 || v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  }
  CheckedFile checked;
  if (LoadFile lf = load_file_open(file.c_str(), &checked); lf != LoadFile::kOk) {
    a->error(load_file_status(lf), load_file_text(lf));
    return 0;
  }
  a->json_document(quantum_load(checked.proc_path, hash_size), true, "Load failed");
  return 0;
}

namespace {

// The database load reaches only the PostgreSQL servers the configuration names: its `db` entries
// of type postgres, or a "host[:port]/dbname" of `quantum_db_allow`. Anything else would let an
// admin request probe hosts and ports from the server's side of the network.
bool db_target_allowed(const quantum::DbTarget& t) {
  constexpr int kDefaultPort = 5432;
  const int port = t.port.empty() ? kDefaultPort : std::atoi(t.port.c_str());
  const ConfigPin pin;
  const Config& c = cfg();
  for (int i = 0; i < c.database_count && i < kMaxDatabases; ++i) {
    const DatabaseEntry& d = c.databases[i];
    if (std::strcmp(d.type, "postgres") == 0 && t.host == d.host && t.dbname == d.name &&
        port == (d.port > 0 ? d.port : kDefaultPort))
      return true;
  }
  std::string_view list(c.quantum_db_allow);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = list.substr(0, comma);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\r')) e.remove_suffix(1);
    size_t slash = e.rfind('/');  // a socket directory holds slashes, a database name none
    if (slash != std::string_view::npos) {
      std::string_view host = e.substr(0, slash), db = e.substr(slash + 1);
      int want = kDefaultPort;
      if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        want = std::atoi(std::string(host.substr(colon + 1)).c_str());
        host = host.substr(0, colon);
      }
      if (host == t.host && db == t.dbname && want == port) return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int quantum_admin_load_db(const EndpointRequest& req, Answer* a) {
  JsonPtr doc = json_body(req, a, true);
  if (!doc) return 0;
  std::string table, columns;
  json_object* cols = nullptr;
  bool have_cols = json_object_object_get_ex(doc.get(), "text_columns", &cols);
  if (have_cols && json_object_is_type(cols, json_type_array)) {
    // ["title","body"] names the same columns as "title,body".
    size_t n = json_object_array_length(cols);
    for (size_t i = 0; i < n; ++i) {
      json_object* c = json_object_array_get_idx(cols, i);
      if (!json_object_is_type(c, json_type_string)) {
        have_cols = false;
        break;
      }
      if (i) columns += ',';
      columns.append(json_object_get_string(c), static_cast<size_t>(json_object_get_string_len(c)));
    }
  } else if (!string_member(doc.get(), "text_columns", &columns)) {
    have_cols = false;
  }
  if (!string_member(doc.get(), "table", &table) || table.empty() || !have_cols || columns.empty()) {
    a->error(400, "Missing table or text_columns");
    return 0;
  }
  quantum::DbTarget t;
  t.password = cfg().quantum_db_password;
  if (!string_member(doc.get(), "host", &t.host) || !string_member(doc.get(), "dbname", &t.dbname) ||
      !string_member(doc.get(), "user", &t.user) || !string_member(doc.get(), "password", &t.password)) {
    a->error(400, "Invalid connection settings");
    return 0;
  }
  json_object* port = nullptr;
  if (json_object_object_get_ex(doc.get(), "port", &port) && !json_object_is_type(port, json_type_null)) {
    int64_t p = -1;
    if (json_object_is_type(port, json_type_int)) {
      p = json_object_get_int64(port);
    } else if (json_object_is_type(port, json_type_string)) {
      std::string_view s(json_object_get_string(port), static_cast<size_t>(json_object_get_string_len(port)));
      if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos)
        p = to_number(s);
    }
    if (p < 1 || p > 65535) {
      a->error(400, "Invalid port");
      return 0;
    }
    t.port = std::to_string(p);
  }
  if (!db_target_allowed(t)) {
    a->error(403, "Database not allowed");
    return 0;
  }
  if (quantum_load_db(t, table.c_str(), columns.c_str()) != 0) {
    a->error(500, "Failed to build index from PostgreSQL");
    return 0;
  }
  a->status(200);
  a->type("application/json");
  a->body_view("{\"status\":\"ok\"}");
  return 0;
}

int quantum_admin_clear(const EndpointRequest&, Answer* a) {
  quantum_clear();
  a->status(200);
  a->type("application/json");
  a->body_view("{\"status\":\"ok\",\"message\":\"Quantum engine cleared\"}\n");
  return 0;
}
