// The configuration key table: every key of the file, its field, how its value is read, its
// default, and where the printout and /config show it.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config_table.h"

namespace config_keys {

// Base 10 only. strtoll skips leading blanks and stops at the first non-digit, so "30s" gives 30
// and "abc" gives 0. A number too big even for long long comes back as its limit, which the two
// checks then bring to INT_MAX or INT_MIN: "99999999999" becomes 2147483647.
int parse_int(const char* v) {
  long long x = std::strtoll(v, nullptr, 10);
  if (x > INT_MAX) return INT_MAX;
  if (x < INT_MIN) return INT_MIN;
  return static_cast<int>(x);
}

// Cuts src to fit and always terminates dst: with cap 4, "abcdef" becomes "abc". cap counts the
// terminator and must be at least 1, since cap - 1 is unsigned and would wrap at 0. strnlen never
// looks past the part that can be kept.
void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

namespace {

int clamp(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// ---- Special forms. Word keys compare the whole value: trailing blanks or the carriage return
// of a CRLF file make it another word. An unknown word leaves the field as it was, except for
// the two auth words, which fall back to their default with a notice.

// A backend line that is not applied; the list never falls back to the default for it.
void backend_refused(const char* v, const char* why) {
  std::printf("⚠️ backend = '%s': %s (line ignored)\n", v, why);
}

// `HOST:PORT [weight=N]`, one backend per line. Until a line is applied, each line also fills
// backend_host/backend_port as a single backend always did (a host that does not fit is refused
// rather than cut: a shortened name is another host).
void apply_backend(Config& c, const KeyRow&, const char*, const char* v) {
  // Counted before any check, so refused lines count too. print_backend reads it together with
  // backend_count to choose between the list and the single host and port.
  ++c.backend_lines;
  const char* colon = std::strchr(v, ':');
  // Splits at the first colon. The length limit guards the copy below: 255 bytes plus the
  // terminator need 256 in backend_host, so the limit must follow that field's size.
  if (!colon || colon - v > 255) return backend_refused(v, "expected HOST:PORT");
  // True up to and including the first line that gets applied, so backend_host and backend_port
  // end up naming the first backend in the list. Later lines leave them alone, and json_backend
  // reports this pair.
  if (c.backend_count == 0) {
    std::memcpy(c.backend_host, v, colon - v);
    c.backend_host[colon - v] = '\0';
    // The lenient read: parse_int stops at the blank before weight=, so "3000 weight=5" gives
    // 3000. The strict check of the port comes later and does not undo this.
    c.backend_port = parse_int(colon + 1);
  }
  // The entry is built here and reaches the list only at the end, so a line refused halfway leaves
  // backends and backend_count untouched. The braces zero it, which also terminates e.host after
  // the copy below.
  BackendEntry e{};
  in_addr addr;
  if (colon - v >= static_cast<ptrdiff_t>(sizeof e.host))
    return backend_refused(v, "not a dotted IPv4 address");
  std::memcpy(e.host, v, colon - v);
  if (inet_pton(AF_INET, e.host, &addr) != 1) return backend_refused(v, "not a dotted IPv4 address");
  const char* p = colon + 1;
  long port = 0;
  int digits = 0;
  // Six digits are enough to exceed 65535, and stopping there keeps port small however long the
  // input is: "1234567" stops at 123456 and fails the range check. The cast to unsigned char is
  // needed because isdigit on a negative char is undefined.
  for (; std::isdigit(static_cast<unsigned char>(*p)) && digits < 6; ++p, ++digits)
    port = port * 10 + (*p - '0');
  if (digits == 0 || port < 1 || port > 65535) return backend_refused(v, "port is not 1..65535");
  e.port = static_cast<int>(port);
  e.weight = 1;
  // Options after blanks (a CRLF file's carriage return counts as a blank).
  for (;;) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // No options is valid and keeps weight 1. Whatever else follows the port lands in the check
    // below, so "3000x" is refused as an unknown option rather than read as 3000.
    if (!*p) break;
    if (std::strncmp(p, "weight=", 7) != 0) return backend_refused(v, "unknown option (expected weight=N)");
    // Past the seven characters of "weight=". A repeated option is accepted and the last one wins:
    // "weight=2 weight=5" ends with 5.
    p += 7;
    long w = 0;
    digits = 0;
    // Four digits suffice to pass the limit: "10000" stops at 1000, already above the 100 the
    // message names.
    for (; std::isdigit(static_cast<unsigned char>(*p)) && digits < 4; ++p, ++digits) w = w * 10 + (*p - '0');
    // The digits must end at a blank or at the end of the value, so "weight=5x" is refused and not
    // taken as 5.
    if (digits == 0 || w < 1 || w > kMaxBackendWeight ||
        (*p && !std::isspace(static_cast<unsigned char>(*p))))
      return backend_refused(v, "weight is not 1..100");
    e.weight = static_cast<int>(w);
  }
  for (int i = 0; i < c.backend_count; ++i)
    if (c.backends[i].port == e.port && std::strcmp(c.backends[i].host, e.host) == 0)
      return backend_refused(v, "the same backend twice");
  // Comes after the duplicate check, so a repeated line gets that reason even when the list is
  // full. It must stay ahead of the store, which indexes with backend_count.
  if (c.backend_count >= kMaxBackends) return backend_refused(v, "more than 32 backends");
  c.backends[c.backend_count++] = e;
}

// The match is exact and case-sensitive. The stored numbers are what print_backend_balance reads
// back: 0 for round_robin, 1 for least_conn.
void apply_backend_balance(Config& c, const KeyRow&, const char*, const char* v) {
  if (std::strcmp(v, "round_robin") == 0)
    c.backend_balance = 0;
  else if (std::strcmp(v, "least_conn") == 0)
    c.backend_balance = 1;
  else
    std::printf("⚠️ backend_balance = '%s': expected round_robin or least_conn (unchanged)\n", v);
}

// The numbers do not follow the order of the tests: all is 1, config 2, auto 0, and
// print_cache_mode depends on that mapping. /config shows the number, so the default "config"
// appears there as 2. An unknown word is dropped without a notice.
void apply_cache_mode(Config& c, const KeyRow&, const char*, const char* v) {
  if (std::strcmp(v, "all") == 0)
    c.cache_mode = 1;
  else if (std::strcmp(v, "config") == 0)
    c.cache_mode = 2;
  else if (std::strcmp(v, "auto") == 0)
    c.cache_mode = 0;
}

// Only "lru" has an effect; any other word passes silently and the field keeps its value, so the
// printed policy does not change.
void apply_eviction_policy(Config& c, const KeyRow&, const char*, const char* v) {
  if (std::strcmp(v, "lru") == 0) c.eviction_policy = 0;
}

// Megabytes into the byte field, saturated like every other int.
void apply_max_request_mb(Config& c, const KeyRow&, const char*, const char* v) {
  // parse_int has already bounded the value to int, so the product stays within 2^51 either way
  // and cannot overflow long long. 10 gives 10485760.
  long long bytes = static_cast<long long>(parse_int(v)) * 1048576LL;
  // 2047 still fits at 2146435072; 2048 gives 2147483648, one above INT_MAX, and is stored as
  // 2147483647. The key max_request_size writes this same field, so whichever of the two is
  // applied last decides.
  c.max_request_size = bytes > INT_MAX ? INT_MAX : (bytes < INT_MIN ? INT_MIN : static_cast<int>(bytes));
}

// SysV key: decimal or "0x" hexadecimal, taken as its 32-bit pattern. 0 (IPC_PRIVATE, a new
// segment nobody else can find), no digits, or more than 32 bits leave the field as it was.
void apply_shm_key(Config& c, const KeyRow& r, const char*, const char* v) {
  long long x = 0;
  // The prefix is read by hand. The other branch uses base 10, so a leading zero there does not
  // mean octal and "010" is 10.
  if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    const char* p = v + 2;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
      // isxdigit has let only 0-9, a-f and A-F through, so lowering the letter and subtracting 'a'
      // gives an offset that maps to 10 to 15: 'B' becomes 11.
      int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
      x = x * 16 + d;
      // Checked at each digit, so x never grows past 36 bits however long the input is. Leading
      // zeros cost nothing: "0x0000000001" is 1.
      if (x > UINT32_MAX) return;
    }
  } else {
    char* end = nullptr;
    x = std::strtoll(v, &end, 10);
    // Both spellings of a 32-bit pattern are accepted, which is why the range runs from INT32_MIN
    // to UINT32_MAX: "-1" and "4294967295" store the same key. The limits strtoll returns on
    // overflow lie outside the range and are refused as well.
    if (end == v || x < INT32_MIN || x > UINT32_MAX) return;
  }
  if (x == 0) return;
  // Goes through uint32_t so that a value above INT_MAX keeps its bits: "0x80000000" is stored as
  // -2147483648. The field comes from the row, so one parser serves all the keys that name it.
  int_at(c, r.field) = static_cast<int>(static_cast<uint32_t>(x));
}

// Unlike the word keys above, an unmatched word resets the field to 0. The default "0" relies on
// this: it is not read as a number, it just matches neither name, and "1" or "2" would give 0 too.
void apply_ft_load_mode(Config& c, const KeyRow&, const char*, const char* v) {
  c.ft_load_mode = std::strcmp(v, "array") == 0 ? 1 : (std::strcmp(v, "streaming") == 0 ? 2 : 0);
}

// Hands the value to the setter and leaves the record alone. The row has no field, so without this
// parser apply() would fall into the None case and do nothing.
void apply_admin_prefix(Config&, const KeyRow&, const char*, const char* v) {
  config_set_admin_prefix(v);
}

// Words match in either case, and the digits 0, 1 and 2 are accepted too. With no trimming,
// "disabled" followed by a carriage return matches nothing and ends in the last branch as mode 1,
// not 0.
void apply_auth_cache_mode(Config& c, const KeyRow&, const char*, const char* v) {
  if (strcasecmp(v, "disabled") == 0 || std::strcmp(v, "0") == 0) {
    c.auth_cache_mode = 0;
  } else if (strcasecmp(v, "fingerprint") == 0 || std::strcmp(v, "1") == 0) {
    c.auth_cache_mode = 1;
  } else if (strcasecmp(v, "full_token") == 0 || std::strcmp(v, "2") == 0) {
    c.auth_cache_mode = 2;
    std::printf("⚠️  WARNING: auth_cache_mode = full_token is DANGEROUS!\n");
    // Shows cache_key_max_len as it stands when this line is applied; a cache_key_max_len line
    // applied later is not reflected.
    std::printf("    - Cache key size may exceed %d bytes\n", c.cache_key_max_len);
    std::printf("    - Cache key holds a SHA-256 hash of the token in shared memory\n");
    std::printf("    - Use 'fingerprint' mode instead for production\n");
  } else {
    std::printf("⚠️ Unknown auth_cache_mode: %s (using fingerprint)\n", v);
    // Set explicitly, so an unknown word also overrides a mode set by an earlier line.
    c.auth_cache_mode = 1;
  }
}

// Same shape as the mode parser. "SHA256" matches in either case, but "sha-256" does not and ends
// as 1 with a notice.
void apply_auth_fingerprint_algo(Config& c, const KeyRow&, const char*, const char* v) {
  if (strcasecmp(v, "none") == 0 || std::strcmp(v, "0") == 0) {
    c.auth_fingerprint_algo = 0;
  } else if (strcasecmp(v, "fnv") == 0 || std::strcmp(v, "1") == 0) {
    c.auth_fingerprint_algo = 1;
  } else if (strcasecmp(v, "sha256") == 0 || std::strcmp(v, "2") == 0) {
    c.auth_fingerprint_algo = 2;
  } else {
    std::printf("⚠️ Unknown auth_fingerprint_algo: %s (using fnv)\n", v);
    c.auth_fingerprint_algo = 1;
  }
}

// ---- Printout formatters.

int flag_of(const Config& c, const KeyRow& r) {
  // Needs a row whose field is an int. Any nonzero value counts as on, so 2 or -1 prints the same
  // as 1.
  return int_at(c, r.field);
}

// The flag printers differ only in the words they show. A row picks one through printed(), and the
// value is read from the row's field, so one function serves many keys.
void print_yes(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, flag_of(c, r) ? "✅ YES" : "❌ NO");
}
void print_plain_yes(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, flag_of(c, r) ? "YES" : "NO");
}
void print_deny(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, flag_of(c, r) ? "DENY" : "OFF");
}
void print_nosniff(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, flag_of(c, r) ? "nosniff" : "OFF");
}
// Nonzero means the mapped file, zero shared memory; print_graph_file tests the same graph flag to
// decide whether its row appears.
void print_storage(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, flag_of(c, r) ? "MMAP" : "SHM");
}
// The graph file matters only when the graph is mapped.
void print_graph_file(PrintOut& o, const Config& c, const KeyRow& r) {
  // Tests graph_use_mmap by name, since its own row holds the file path. When the flag is 0 no row
  // is written at all, label included.
  if (c.graph_use_mmap) o.row(r.label, c.graph_mmap_file);
}
// One line per backend when the file names several.
void print_backend(PrintOut& o, const Config& c, const KeyRow& r) {
  // Room for the longest host plus the rest: ":" and two ints of up to 11 characters with "
  // weight=" between them take 31. snprintf would cut a longer text, not overrun.
  char v[sizeof c.backend_host + 32];
  // Lines may have been counted and all refused; the list is then empty and the single host and
  // port are shown instead.
  if (c.backend_lines == 0 || c.backend_count == 0) {
    std::snprintf(v, sizeof v, "%s:%d", c.backend_host, c.backend_port);
    o.row(r.label, v);
    return;
  }
  for (int i = 0; i < c.backend_count; ++i) {
    const BackendEntry& b = c.backends[i];
    std::snprintf(v, sizeof v, "%s:%d weight=%d", b.host, b.port, b.weight);
    // Only the first backend carries the label; an empty one on the others groups them under it.
    o.row(i == 0 ? r.label : "", v);
  }
}
void print_backend_balance(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, c.backend_balance == 1 ? "least_conn" : "round_robin");
}
void print_mb(PrintOut& o, const Config& c, const KeyRow& r) {
  // Whole megabytes, rounded toward zero: 10485760 prints as 10, and 1500000 as 1.
  o.row(r.label, int_at(c, r.field) / 1048576);
}
void print_cache_mode(PrintOut& o, const Config& c, const KeyRow& r) {
  // Reverses the numbers apply_cache_mode stores; anything but 1 or 2 reads as AUTO. A new mode
  // needs a branch in both functions.
  int m = c.cache_mode;
  o.row(r.label, m == 1 ? "ALL" : (m == 2 ? "CONFIG" : "AUTO"));
}
void print_eviction_policy(PrintOut& o, const Config& c, const KeyRow& r) {
  // The parser writes only 0, so UNKNOWN shows up only if something else has set the field.
  o.row(r.label, c.eviction_policy == 0 ? "LRU" : "UNKNOWN");
}
void print_auth_cache_mode(PrintOut& o, const Config& c, const KeyRow& r) {
  int m = c.auth_cache_mode;
  o.row(r.label, m == 0 ? "DISABLED (safest)" : (m == 2 ? "FULL_TOKEN (⚠️ risk)" : "FINGERPRINT"));
}
// The algorithm is used only in fingerprint mode.
void print_auth_fingerprint_algo(PrintOut& o, const Config& c, const KeyRow& r) {
  // Returning before o.row() drops the whole row, so the printout has one line fewer in modes 0
  // and 2.
  if (c.auth_cache_mode != 1) return;
  int a = c.auth_fingerprint_algo;
  o.row(r.label, a == 0 ? "none" : (a == 2 ? "SHA-256" : "FNV-1a"));
}
void print_admin_prefix(PrintOut& o, const Config&, const KeyRow& r) {
  o.row(r.label, admin_prefix());
}
void print_secret(PrintOut& o, const Config& c, const KeyRow& r) {
  // The mask is a fixed eight stars, so the printout shows neither the secret nor its length. An
  // empty first byte is what counts as not set.
  o.row(r.label, c.admin_secret[0] ? "********" : "(none)");
}
void print_db_password(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, c.quantum_db_password[0] ? "********" : "(none)");
}

// The row's label is null and the parameter unnamed, because this printer writes whole lines
// itself. The r inside the loop is a CacheRule, not the table row.
void print_cache_rules(PrintOut& o, const Config& c, const KeyRow&) {
  if (c.cache_rule_count == 0) o.line("    (no rules defined)\n");
  for (int i = 0; i < c.cache_rule_count; ++i) {
    const CacheRule& r = c.cache_rules[i];
    // Numbered from 1 in stored order. %-20s pads short patterns but does not cut long ones, so a
    // pattern over 20 characters pushes the rest of its line to the right.
    o.line("    %2d. %-20s → TTL=%6ds, Storage=%s\n", i + 1, r.pattern, r.ttl, r.storage ? "DISK" : "SHM");
  }
}
// Attached to the ft_index_ prefix row, which stands after the plain full-text keys. Count and
// list both include disabled indexes, which are only marked as such.
void print_ft_indexes(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, c.ft_index_count);
  for (int i = 0; i < c.ft_index_count; ++i) {
    const FtIndexDef& d = c.ft_indexes[i];
    // size_mb is cast because %lld needs exactly a long long, whatever integer type the field has.
    o.line("    • %s (lang=%s, %lld MB, %s, fields=%d, %s)\n", d.name, d.lang,
           static_cast<long long>(d.size_mb), d.storage ? "MMAP" : "SHM", d.field_count,
           d.enabled ? "enabled" : "disabled");
    if (d.file[0]) o.line("      file: %s\n", d.file);
    if (d.url[0]) o.line("      url: %s\n", d.url);
    if (d.mmap_file[0]) o.line("      mmap_file: %s\n", d.mmap_file);
  }
}
// Works like print_ft_indexes with less to show: size_mb goes to %d without a cast, and there is
// no language, storage or mapped file on the lines.
void print_ac_indexes(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, c.ac_index_count);
  for (int i = 0; i < c.ac_index_count; ++i) {
    const AcIndexDef& a = c.ac_indexes[i];
    o.line("    • %s (%d MB, fields=%d, %s)\n", a.name, a.size_mb, a.field_count,
           a.enabled ? "enabled" : "disabled");
    if (a.file[0]) o.line("      file: %s\n", a.file);
    if (a.url[0]) o.line("      url: %s\n", a.url);
  }
}
void print_searchables(PrintOut& o, const Config& c, const KeyRow& r) {
  o.row(r.label, c.searchable_count);
  for (int i = 0; i < c.searchable_count; ++i) {
    const SearchableDef& s = c.searchables[i];
    o.line("    • %s (%s) %s\n", s.name, s.type, s.file);
  }
}

// ---- /config formatters.

void json_backend(JsonOut& o, const Config& c, const KeyRow& r) {
  // One row yields two members: the row names backend_host and the port's name is fixed here. With
  // several backends this is only the first one applied; the full list appears in the printout.
  o.text(r.member, c.backend_host);
  o.num("backend_port", c.backend_port);
}
void json_mb(JsonOut& o, const Config& c, const KeyRow& r) {
  // The row behind it shares the byte field of max_request_size, so /config shows megabytes
  // whichever of the two keys set it. A size from 0 up to 1048575 reports 0.
  o.num(r.member, int_at(c, r.field) / 1048576);
}
// The secret itself never leaves the record.
void json_secret_configured(JsonOut& o, const Config& c, const KeyRow& r) {
  o.flag(r.member, c.admin_secret[0] != '\0');
}

using P = PrintSection;
using J = JsonSection;

// In printout order. A row that shows nowhere may stand anywhere; it sits with its neighbours.
// List keys show their entry count in /config; their prefix forms print the entries.
constexpr KeyRow kKeys[] = {
    // Server, cache and proxy.
    row("port", VK_FIELD(port), "8080").printed(P::Server, "Port:").reported(J::Server, "port"),
    row("https_port", VK_FIELD(https_port), "8443")
        .printed(P::Server, "HTTPS Port:")
        .reported(J::Server, "https_port"),
    row("backend", VK_FIELD(backend_host), "127.0.0.1:3000")
        .parse(apply_backend)
        .printed(P::Server, "Backend:", print_backend)
        .reported(J::Server, "backend_host", json_backend),
    // The origin side: balancing, kept-alive connections and passive checks (active checks are
    // the health_check_* keys).
    row("backend_balance", VK_FIELD(backend_balance), "round_robin")
        .parse(apply_backend_balance)
        .printed(P::Server, "Backend Balance:", print_backend_balance),
    row("backend_keepalive", VK_FIELD(backend_keepalive), "32")
        .clamp(0, 4096)
        .printed(P::Server, "Backend Keep-Alive:"),
    row("backend_keepalive_timeout", VK_FIELD(backend_keepalive_timeout), "60")
        .clamp(1, 86400)
        .printed(P::Server, "Backend Idle Timeout (s):"),
    row("backend_max_fails", VK_FIELD(backend_max_fails), "3").clamp(0, 1000),
    row("backend_fail_timeout", VK_FIELD(backend_fail_timeout), "10").clamp(1, 86400),
    row("shm_size_mb", VK_FIELD(shm_size_mb), "512")
        .printed(P::Server, "SHM Size (MB):")
        .reported(J::Server, "shm_size_mb"),
    row("shm_key", VK_FIELD(shm_key), "0x7A3F2B1C").parse(apply_shm_key),
    row("max_entries", VK_FIELD(max_entries), "100000")
        .printed(P::Server, "Max Entries:")
        .reported(J::Server, "max_entries"),
    row("cache_mode", VK_FIELD(cache_mode), "config")
        .parse(apply_cache_mode)
        .printed(P::Server, "Cache Mode:", print_cache_mode)
        .reported(J::Server, "cache_mode"),
    row("eviction_policy", VK_FIELD(eviction_policy), "lru")
        .parse(apply_eviction_policy)
        .printed(P::Server, "Eviction Policy:", print_eviction_policy),
    row("disk_cache_dir", VK_FIELD(disk_cache_dir), "/tmp/velkora_cache")
        .printed(P::Server, "Disk Cache Dir:")
        .reported(J::Server, "disk_cache_dir"),
    row("disk_cache_size_mb", VK_FIELD(disk_cache_size_mb), "10240")
        .printed(P::Server, "Disk Cache Size (MB):")
        .reported(J::Server, "disk_cache_size_mb"),
    row("max_request_size", VK_FIELD(max_request_size), "10485760")
        .printed(P::Server, "Max Request (MB):", print_mb),
    row("daemon", VK_FIELD(daemon), "0")
        .printed(P::Server, "Daemon:", print_plain_yes)
        .reported(J::Server, "daemon"),
    row("max_request_mb", VK_FIELD(max_request_size), nullptr)
        .parse(apply_max_request_mb)
        .reported(J::Server, "max_request_mb", json_mb),
    row("cpu_cores", VK_FIELD(cpu_cores), "0").clamp(0, INT_MAX).printed(P::Server, "CPU Cores (0 = all):"),
    row("cpu_affinity_enabled", VK_FIELD(cpu_affinity_enabled), "1")
        .printed(P::Server, "CPU Affinity:", print_yes),
    row("cpu_affinity_isolated", VK_FIELD(cpu_affinity_isolated), ""),
    row("max_threads", VK_FIELD(max_threads), "10000"),
    row("num_threads", VK_FIELD(num_threads), "0").clamp(0, 256),
    row("num_threads_multiplier", VK_FIELD(num_threads_multiplier), "2").clamp(1, 8),
    row("pool_max_threads_total", VK_FIELD(pool_max_threads_total), "50000")
        .printed(P::Server, "Pool Max Threads Total:"),
    row("pool_max_pools", VK_FIELD(pool_max_pools), "512"),
    row("pool_prewarm", VK_FIELD(pool_prewarm), "128").printed(P::Server, "Pool Prewarm:"),
    row("pool_queue_capacity", VK_FIELD(pool_queue_capacity), "65536"),
    row("pool_elastic_enabled", VK_FIELD(pool_elastic_enabled), "1"),
    row("pool_stack_size_kb", VK_FIELD(pool_stack_size_kb), "256"),
    row("shared_hosting_enabled", VK_FIELD(shared_hosting_enabled), "0")
        .printed(P::Server, "Shared Hosting:", print_yes),
    row("shared_hosting_cache_prefix", VK_FIELD(shared_hosting_cache_prefix), "site:"),
    row("sites_dir", VK_FIELD(sites_dir), "/etc/velkora/sites/"),
    row("profiler_enabled", VK_FIELD(profiler_enabled), "0"),
    row("profiler_sampling", VK_FIELD(profiler_sampling), "10").clamp(1, 100),
    row("config_watch", VK_FIELD(config_watch), "0"),
    row("config_watch_debounce_ms", VK_FIELD(config_watch_debounce_ms), "1000").clamp(100, 10000),
    row("lua_watch", VK_FIELD(lua_watch), "0"),
    row("lua_watch_debounce_ms", VK_FIELD(lua_watch_debounce_ms), "500").clamp(50, 10000),
    row("lua_watch_dir", VK_FIELD(lua_watch_dir), "./orrin"),
    row("lua_timeout_ms", VK_FIELD(lua_timeout_ms), "5000").clamp(10, 600000),
    row("lua_memory_mb", VK_FIELD(lua_memory_mb), "64").clamp(1, 4096),
    row("enable_stats", VK_FIELD(enable_stats), "1"),

    // Authentication-aware caching.
    row("auth_cache_mode", VK_FIELD(auth_cache_mode), "fingerprint")
        .parse(apply_auth_cache_mode)
        .printed(P::AuthCache, "Mode:", print_auth_cache_mode),
    row("auth_fingerprint_algo", VK_FIELD(auth_fingerprint_algo), "fnv")
        .parse(apply_auth_fingerprint_algo)
        .printed(P::AuthCache, "Fingerprint Algo:", print_auth_fingerprint_algo),
    row("auth_fingerprint_len", VK_FIELD(auth_fingerprint_len), "16")
        .clamp(8, 32)
        .printed(P::AuthCache, "Fingerprint Length:"),
    row("cache_key_max_len", VK_FIELD(cache_key_max_len), "512")
        .clamp(128, 4096)
        .printed(P::AuthCache, "Cache Key Max Len:"),
    row("auth_cache_ttl", VK_FIELD(auth_cache_ttl), "0")
        .clamp(0, INT_MAX)
        .printed(P::AuthCache, "Auth Cache TTL:"),
    row("auth_token_cache_size", VK_FIELD(auth_token_cache_size), "16")
        .clamp(0, 64)
        .printed(P::AuthCache, "Token Cache Size:"),
    row("auth_cache_require_cookie", VK_FIELD(auth_cache_require_cookie), "1")
        .printed(P::AuthCache, "Require Cookie:", print_yes),

    // Administration. The prefix lives outside the record, so a reset to defaults keeps it.
    row("admin_prefix", Field{FieldType::None, 0, 0}, nullptr)
        .parse(apply_admin_prefix)
        .printed(P::Admin, "Prefix:", print_admin_prefix),
    row("admin_allowed_ips", VK_FIELD(admin_allowed_ips), "127.0.0.1")
        .printed(P::Admin, "Allowed IPs:")
        .reported(J::Admin, "allowed_ips"),
    row("admin_secret", VK_FIELD(admin_secret), "")
        .printed(P::Admin, "Secret:", print_secret)
        .reported(J::Admin, "secret_configured", json_secret_configured),
    row("admin_port", VK_FIELD(admin_port), "8082").printed(P::Admin, "Admin Port:"),
    row("admin_host", VK_FIELD(admin_host), ""),
    // Never in /config, a log line or an answer.
    row("quantum_db_password", VK_FIELD(quantum_db_password), "")
        .printed(P::Admin, "Quantum DB Password:", print_db_password),
    // Databases POST /quantum/load_from_db may connect to besides the PostgreSQL `db` entries.
    row("quantum_db_allow", VK_FIELD(quantum_db_allow), ""),
    // Directories admin file loads may read; empty: persistence_dir and the configured files' folders.
    row("load_dirs", VK_FIELD(load_dirs), ""),

    row("cache_rule", VK_FIELD(cache_rule_count), nullptr)
        .parse(apply_cache_rule)
        .printed(P::CacheRules, nullptr, print_cache_rules),

    // Full-text search and auto-complete.
    row("ft_enabled", VK_FIELD(ft_enabled), "1")
        .printed(P::FullText, "Enabled:", print_yes)
        .reported(J::FullText, "enabled"),
    row("ft_size_mb", VK_FIELD(ft_size_mb), "256")
        .printed(P::FullText, "Size (MB):")
        .reported(J::FullText, "size_mb"),
    row("ft_index", VK_FIELD(ft_index_count), nullptr)
        .parse(apply_ft_index)
        .reported(J::FullText, "index_count"),
    row("ft_rebuild_on_startup", VK_FIELD(ft_rebuild_on_startup), "1")
        .printed(P::FullText, "Rebuild On Startup:", print_plain_yes)
        .reported(J::FullText, "rebuild_on_startup"),
    row("ft_auto_rebuild_interval", VK_FIELD(ft_auto_rebuild_interval), "86400")
        .printed(P::FullText, "Auto Rebuild Interval:")
        .reported(J::FullText, "auto_rebuild_interval"),
    row("ft_load_threshold_mb", VK_FIELD(ft_load_threshold_mb), "100")
        .printed(P::FullText, "Load Threshold (MB):"),
    row("ft_load_mode", VK_FIELD(ft_load_mode), "0")  // "array" 1, "streaming" 2, any other word 0
        .parse(apply_ft_load_mode)
        .printed(P::FullText, "Load Mode:"),
    row("ft_batch_size", VK_FIELD(ft_batch_size), "10000").printed(P::FullText, "Batch Size:"),
    prefix_row("ft_index_", apply_ft_index_setting).printed(P::FullText, "Indexes:", print_ft_indexes),

    row("ac_enabled", VK_FIELD(ac_enabled), "1")
        .printed(P::AutoComplete, "Enabled:", print_yes)
        .reported(J::AutoComplete, "enabled"),
    row("ac_size_mb", VK_FIELD(ac_size_mb), "64")
        .printed(P::AutoComplete, "Size (MB):")
        .reported(J::AutoComplete, "size_mb"),
    row("ac_index", VK_FIELD(ac_index_count), nullptr)
        .parse(apply_ac_index)
        .reported(J::AutoComplete, "index_count"),
    prefix_row("ac_index_", apply_ac_index_setting).printed(P::AutoComplete, "Indexes:", print_ac_indexes),

    // Persistence.
    row("persistence_enabled", VK_FIELD(persistence_enabled), "1")
        .printed(P::Persistence, "Enabled:", print_yes)
        .reported(J::Persistence, "enabled"),
    row("persistence_dir", VK_FIELD(persistence_dir), "/tmp/velkora")
        .printed(P::Persistence, "Directory:")
        .reported(J::Persistence, "dir"),
    row("persistence_interval_seconds", VK_FIELD(persistence_interval_seconds), "300")
        .printed(P::Persistence, "Interval (s):")
        .reported(J::Persistence, "interval_seconds"),
    row("persistence_on_shutdown", VK_FIELD(persistence_on_shutdown), "1")
        .printed(P::Persistence, "On Shutdown:", print_plain_yes)
        .reported(J::Persistence, "on_shutdown"),
    row("persistence_compression", VK_FIELD(persistence_compression), "1")
        .printed(P::Persistence, "Compression:", print_plain_yes)
        .reported(J::Persistence, "compression"),
    row("persistence_max_snapshots", VK_FIELD(persistence_max_snapshots), "7")
        .printed(P::Persistence, "Max Snapshots:")
        .reported(J::Persistence, "max_snapshots"),
    row("aof_enabled", VK_FIELD(aof_enabled), "0").printed(P::Aof, "Enabled:", print_yes),
    row("aof_file", VK_FIELD(aof_file), "/tmp/velkora.aof").printed(P::Aof, "File:"),
    row("aof_sync_interval", VK_FIELD(aof_sync_interval), "60").printed(P::Aof, "Sync Interval (s):"),

    // Graph store.
    row("graph_enabled", VK_FIELD(graph_enabled), "1")
        .printed(P::Graph, "Enabled:", print_yes)
        .reported(J::Graph, "enabled"),
    row("graph_max_nodes", VK_FIELD(graph_max_nodes), "100000")
        .printed(P::Graph, "Max Nodes:")
        .reported(J::Graph, "max_nodes"),
    row("graph_max_edges", VK_FIELD(graph_max_edges), "500000")
        .printed(P::Graph, "Max Edges:")
        .reported(J::Graph, "max_edges"),
    row("graph_data_pool_mb", VK_FIELD(graph_data_pool_mb), "256")
        .printed(P::Graph, "Data Pool (MB):")
        .reported(J::Graph, "data_pool_mb"),
    row("graph_use_mmap", VK_FIELD(graph_use_mmap), "0")
        .printed(P::Graph, "Storage:", print_storage)
        .reported(J::Graph, "use_mmap"),
    row("graph_mmap_file", VK_FIELD(graph_mmap_file), "/tmp/velkora_graph.bin")
        .printed(P::Graph, "MMAP File:", print_graph_file)
        .reported(J::Graph, "mmap_file"),
    row("graph_shm_key", VK_FIELD(graph_shm_key), "0x73048344").parse(apply_shm_key),
    row("json_shm_key", VK_FIELD(json_shm_key), "0x4A534F4E").parse(apply_shm_key),
    row("json_persist", VK_FIELD(json_persist), "0").reported(J::Persistence, "json_persist"),
    row("json_persist_fsync", VK_FIELD(json_persist_fsync), "always")
        .reported(J::Persistence, "json_persist_fsync"),
    row("json_index_fields", VK_FIELD(json_index_fields), ""),
    row("ft_registry_shm_key", VK_FIELD(ft_registry_shm_key), "0x4D554C54").parse(apply_shm_key),
    row("ft_base_shm_key", VK_FIELD(ft_base_shm_key), "0x46544558").parse(apply_shm_key),
    row("ac_shm_key", VK_FIELD(ac_shm_key), "0x41554350").parse(apply_shm_key),

    // DDoS protection.
    row("ddos_enabled", VK_FIELD(ddos_enabled), "1")
        .printed(P::Ddos, "Enabled:", print_yes)
        .reported(J::Ddos, "enabled"),
    row("ddos_max_requests_per_minute", VK_FIELD(ddos_max_requests_per_minute), "100")
        .printed(P::Ddos, "Max Requests/min:")
        .reported(J::Ddos, "max_requests_per_minute"),
    row("ddos_max_errors_per_minute", VK_FIELD(ddos_max_errors_per_minute), "20")
        .printed(P::Ddos, "Max Errors/min:")
        .reported(J::Ddos, "max_errors_per_minute"),
    row("ddos_ban_duration_seconds", VK_FIELD(ddos_ban_duration_seconds), "3600")
        .printed(P::Ddos, "Ban Duration (s):")
        .reported(J::Ddos, "ban_duration_seconds"),
    row("ddos_max_unique_paths", VK_FIELD(ddos_max_unique_paths), "50")
        .printed(P::Ddos, "Max Unique Paths:")
        .reported(J::Ddos, "max_unique_paths"),
    row("ddos_suspicious_threshold", VK_FIELD(ddos_suspicious_threshold), "10")
        .printed(P::Ddos, "Suspicious Threshold:")
        .reported(J::Ddos, "suspicious_threshold"),
    row("ddos_attack_threshold", VK_FIELD(ddos_attack_threshold), "25")
        .printed(P::Ddos, "Attack Threshold:")
        .reported(J::Ddos, "attack_threshold"),

    // Fuzzy matching.
    row("fuzzy_enabled", VK_FIELD(fuzzy_enabled), "1")
        .printed(P::Fuzzy, "Enabled:", print_yes)
        .reported(J::Fuzzy, "enabled"),
    row("fuzzy_max_distance", VK_FIELD(fuzzy_max_distance), "2")
        .printed(P::Fuzzy, "Max Distance:")
        .reported(J::Fuzzy, "max_distance"),
    row("fuzzy_auto_suggest", VK_FIELD(fuzzy_auto_suggest), "1")
        .printed(P::Fuzzy, "Auto Suggest:", print_plain_yes)
        .reported(J::Fuzzy, "auto_suggest"),
    row("fuzzy_suggestions_limit", VK_FIELD(fuzzy_suggestions_limit), "5")
        .printed(P::Fuzzy, "Suggestions Limit:")
        .reported(J::Fuzzy, "suggestions_limit"),

    // Searchable collections and JSON paths.
    row("searchable_size_mb", VK_FIELD(searchable_size_mb), "64").printed(P::Searchable, "Size (MB):"),
    row("searchable_max_entries", VK_FIELD(searchable_max_entries), "10000")
        .printed(P::Searchable, "Max Entries:"),
    row("searchable_max_fields", VK_FIELD(searchable_max_fields), "20").printed(P::Searchable, "Max Fields:"),
    row("searchable_index", VK_FIELD(searchable_count), nullptr).parse(apply_searchable_index),
    prefix_row("searchable_", apply_searchable_setting)
        .printed(P::Searchable, "Collections:", print_searchables),
    row("json_path_index", VK_FIELD(json_path_count), nullptr).parse(apply_json_path_index),
    prefix_row("json_path_", apply_json_path_setting),

    // TLS and security headers.
    row("tls_enabled", VK_FIELD(tls_enabled), "0")
        .printed(P::Tls, "Enabled:", print_yes)
        .reported(J::Tls, "enabled"),
    row("tls_cert_file", VK_FIELD(tls_cert_file), "/etc/velkora/cert.pem")
        .printed(P::Tls, "Cert File:")
        .reported(J::Tls, "cert_file"),
    row("tls_key_file", VK_FIELD(tls_key_file), "/etc/velkora/key.pem")
        .printed(P::Tls, "Key File:")
        .reported(J::Tls, "key_file"),
    row("tls_cipher_suite", VK_FIELD(tls_cipher_suite), "ECDHE-RSA-AES128-GCM-SHA256")
        .printed(P::Tls, "Cipher Suite:"),
    row("tls_ca_file", VK_FIELD(tls_ca_file), ""),
    row("hsts_enabled", VK_FIELD(hsts_enabled), "1")
        .printed(P::Hsts, "Enabled:", print_yes)
        .reported(J::Hsts, "enabled"),
    row("hsts_max_age", VK_FIELD(hsts_max_age), "31536000")
        .printed(P::Hsts, "Max Age (s):")
        .reported(J::Hsts, "max_age"),
    row("hsts_include_subdomains", VK_FIELD(hsts_include_subdomains), "1")
        .printed(P::Hsts, "Include Subdomains:", print_plain_yes)
        .reported(J::Hsts, "include_subdomains"),
    row("hsts_preload", VK_FIELD(hsts_preload), "1")
        .printed(P::Hsts, "Preload:", print_plain_yes)
        .reported(J::Hsts, "preload"),
    row("x_frame_options", VK_FIELD(x_frame_options), "1").printed(P::Hsts, "X-Frame-Options:", print_deny),
    row("x_content_type_options", VK_FIELD(x_content_type_options), "1")
        .printed(P::Hsts, "X-Content-Type-Options:", print_nosniff),

    // Analytics.
    row("analytics_enabled", VK_FIELD(analytics_enabled), "0")
        .printed(P::Analytics, "Enabled:", print_yes)
        .reported(J::Analytics, "enabled"),
    row("analytics_mmap_file", VK_FIELD(analytics_mmap_file), "/var/lib/velkora/analytics.bin")
        .printed(P::Analytics, "MMAP File:")
        .reported(J::Analytics, "mmap_file"),
    row("analytics_mmap_size_mb", VK_FIELD(analytics_mmap_size_mb), "1024")
        .printed(P::Analytics, "MMAP Size (MB):")
        .reported(J::Analytics, "mmap_size_mb"),
    row("analytics_retention_days", VK_FIELD(analytics_retention_days), "30")
        .printed(P::Analytics, "Retention (days):")
        .reported(J::Analytics, "retention_days"),
    row("analytics_cleanup_interval", VK_FIELD(analytics_cleanup_interval), "86400")
        .printed(P::Analytics, "Cleanup Interval (s):")
        .reported(J::Analytics, "cleanup_interval"),
    row("analytics_auto_cleanup", VK_FIELD(analytics_auto_cleanup), "1")
        .printed(P::Analytics, "Auto Cleanup:", print_plain_yes)
        .reported(J::Analytics, "auto_cleanup"),
    row("analytics_hash_ips", VK_FIELD(analytics_hash_ips), "1")
        .printed(P::Analytics, "Hash IPs:", print_plain_yes)
        .reported(J::Analytics, "hash_ips"),
    row("analytics_hash_user_agents", VK_FIELD(analytics_hash_user_agents), "1")
        .printed(P::Analytics, "Hash User Agents:", print_plain_yes)
        .reported(J::Analytics, "hash_user_agents"),
    row("analytics_watch", VK_FIELD(analytics_watch_count), nullptr).parse(apply_analytics_watch),
    row("analytics_ignore", VK_FIELD(analytics_ignore_count), nullptr).parse(apply_analytics_ignore),

    // Timeouts.
    row("connect_timeout", VK_FIELD(connect_timeout), "30")
        .printed(P::Timeouts, "Connect (s):")
        .reported(J::Timeouts, "connect"),
    row("read_timeout", VK_FIELD(read_timeout), "60")
        .printed(P::Timeouts, "Read (s):")
        .reported(J::Timeouts, "read"),
    row("send_timeout", VK_FIELD(send_timeout), "30")
        .printed(P::Timeouts, "Send (s):")
        .reported(J::Timeouts, "send"),
    row("backend_timeout_ms", VK_FIELD(backend_timeout_ms), "30000").clamp(100, 3600000),
    row("client_timeout_ms", VK_FIELD(client_timeout_ms), "12000").clamp(100, 3600000),
    row("db_timeout_ms", VK_FIELD(db_timeout_ms), "5000").clamp(100, 3600000),
    row("db_pool_size", VK_FIELD(db_pool_size), "8").clamp(1, 150),
    row("db_query_log", VK_FIELD(db_query_log), "/var/log/velkora/db_queries.log"),
    row("keepalive_timeout", VK_FIELD(keepalive_timeout), "0")
        .clamp(0, 3600)
        .printed(P::Timeouts, "Keep-Alive (s):")
        .reported(J::Timeouts, "keepalive"),
    row("keepalive_requests", VK_FIELD(keepalive_requests), "1000")
        .clamp(1, 1000000)
        .printed(P::Timeouts, "Keep-Alive Requests:")
        .reported(J::Timeouts, "keepalive_requests"),

    // Compression, rate limiting, cache tuning, health checks.
    row("enable_compression", VK_FIELD(enable_compression), "1")
        .printed(P::Compression, "Enabled:", print_yes)
        .reported(J::Compression, "enabled"),
    row("compression_level", VK_FIELD(compression_level), "6")
        .printed(P::Compression, "Level:")
        .reported(J::Compression, "level"),
    row("min_compress_size", VK_FIELD(min_compress_size), "1024")
        .printed(P::Compression, "Min Size (bytes):")
        .reported(J::Compression, "min_size"),
    row("rate_limit_enabled", VK_FIELD(rate_limit_enabled), "1")
        .printed(P::RateLimit, "Enabled:", print_yes)
        .reported(J::RateLimit, "enabled"),
    row("rate_limit_requests_per_second", VK_FIELD(rate_limit_requests_per_second), "1000")
        .printed(P::RateLimit, "Requests/second:")
        .reported(J::RateLimit, "requests_per_second"),
    row("rate_limit_burst", VK_FIELD(rate_limit_burst), "2000")
        .printed(P::RateLimit, "Burst:")
        .reported(J::RateLimit, "burst"),
    row("cache_stale_while_revalidate", VK_FIELD(cache_stale_while_revalidate), "60")
        .printed(P::CacheAdvanced, "Stale While Revalidate:")
        .reported(J::CacheAdvanced, "stale_while_revalidate"),
    row("cache_stale_if_error", VK_FIELD(cache_stale_if_error), "300")
        .printed(P::CacheAdvanced, "Stale If Error:")
        .reported(J::CacheAdvanced, "stale_if_error"),
    row("cache_default_ttl", VK_FIELD(cache_default_ttl), "3600")
        .printed(P::CacheAdvanced, "Default TTL (s):")
        .reported(J::CacheAdvanced, "default_ttl"),
    row("cache_max_object_size_mb", VK_FIELD(cache_max_object_size_mb), "10")
        .printed(P::CacheAdvanced, "Max Object Size (MB):")
        .reported(J::CacheAdvanced, "max_object_size_mb"),
    row("health_check_enabled", VK_FIELD(health_check_enabled), "1")
        .printed(P::Health, "Enabled:", print_yes)
        .reported(J::Health, "enabled"),
    row("health_check_path", VK_FIELD(health_check_path), "/health")
        .printed(P::Health, "Path:")
        .reported(J::Health, "path"),
    row("health_check_interval", VK_FIELD(health_check_interval), "30")
        .printed(P::Health, "Interval (s):")
        .reported(J::Health, "interval"),
    row("health_check_timeout", VK_FIELD(health_check_timeout), "5")
        .printed(P::Health, "Timeout (s):")
        .reported(J::Health, "timeout"),

    // Logging.
    row("enable_logging", VK_FIELD(enable_logging), "1")
        .printed(P::Logging, "Enabled:", print_yes)
        .reported(J::Logging, "enabled"),
    row("log_file", VK_FIELD(log_file), "/var/log/velkora/velkora.log")
        .printed(P::Logging, "Log File:")
        .reported(J::Logging, "file"),
    row("log_level", VK_FIELD(log_level), "info")
        .printed(P::Logging, "Log Level:")
        .reported(J::Logging, "level"),

    // Database entries.
    prefix_row("db_", apply_db_setting),
};

}  // namespace

// A view of the static array, so it stays valid for the whole run and nobody frees it. Callers get
// the rows in kKeys order; config_json keeps that order among the members of a section, so moving
// a row can move its member.
std::span<const KeyRow> table() {
  return kKeys;
}

// Two passes, so a full key beats a prefix wherever the rows stand: "db_pool_size" finds its own
// row, while "db_main" falls to "db_" with rest "main". With a single pass the order of the table
// would decide. On no match it returns null and leaves *rest unset, so callers must test the
// result first.
const KeyRow* find(const char* key, const char** rest) {
  for (const KeyRow& r : kKeys)
    if (r.match == Match::Exact && std::strcmp(r.key, key) == 0) {
      *rest = "";
      return &r;
    }
  // Rows are tried in table order and the first prefix wins, so a new prefix that extends another,
  // such as a longer one starting with "db_", must stand before it.
  for (const KeyRow& r : kKeys) {
    size_t n = std::strlen(r.key);
    // Compares only the n characters of the prefix, so the bare prefix matches too, with an empty
    // rest. *rest points into key itself and is usable only as long as key is.
    if (r.match == Match::Prefix && std::strncmp(key, r.key, n) == 0) {
      *rest = key + n;
      return &r;
    }
  }
  return nullptr;
}

// A row's own parser takes over completely: the type switch, the row's range and the cut to the
// field size apply only to rows without one. That is why the parsers above do their own checks.
// rest is passed on to the parser and is not used by the plain forms below.
void apply(Config& c, const KeyRow& r, const char* rest, const char* value) {
  if (r.apply) return r.apply(c, r, rest, value);
  switch (r.field.type) {
    case FieldType::Int:
      // Saturates to int first, then to the row's range. For profiler_sampling, clamped to 1..100,
      // "500" gives 100, and a word without digits counts as 0 and becomes 1.
      int_at(c, r.field) = clamp(parse_int(value), r.lo, r.hi);
      break;
    case FieldType::U32:
      // lo and hi are not consulted for this type, and text without digits gives 0.
      u32_at(c, r.field) = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      break;
    case FieldType::Text:
      copy_text(text_at(c, r.field), r.field.size, value);
      // field.size counts the terminator as well, so a longer value is cut to size - 1 bytes
      // without a notice.
      break;
    case FieldType::None:
      // No field to write; such a row has an effect only through its own parser.
      break;
  }
}

}  // namespace config_keys
