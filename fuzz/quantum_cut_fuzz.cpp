// libFuzzer target for the quantum engine's data cut and JSON check, and for whole searches: any
// file must give answers that are one valid JSON document, whatever bytes the cut data holds.
#include <json-c/json.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Compiled in so the fuzzer sees the engine's branches (the library's copy is not linked).
#include "quantum/engine.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

// json-c in strict mode must accept whatever the engine's own check accepts.
bool json_c_parses(const char* s, size_t len) {
  static json_tokener* tok = [] {
    json_tokener* t = json_tokener_new_ex(8192);
    json_tokener_set_flags(t, JSON_TOKENER_STRICT);
    return t;
  }();
  json_tokener_reset(tok);
  json_object* o = json_tokener_parse_ex(tok, s, static_cast<int>(len));
  bool ok = json_tokener_get_error(tok) == json_tokener_success && tok->char_offset == static_cast<int>(len);
  json_object_put(o);
  return ok;
}

void check_answer(const std::string& a) {
  if (!quantum::json_valid(a.data(), a.size()) || !json_c_parses(a.data(), a.size())) {
    std::fprintf(stderr, "invalid answer: %s\n", a.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;
  size_t offset = data[0] * len / 256;
  quantum::Cut cut = quantum::cut_data(text, len, offset);
  if (cut.length != 0) {
    if (cut.offset < offset || cut.offset + static_cast<size_t>(cut.length) > len) abort();
    if (text[cut.offset] != '{' && text[cut.offset] != '[') abort();
  }
  if (cut.valid && !json_c_parses(text + cut.offset, cut.length)) abort();

  // The whole engine over the same bytes as a file, searched for words of the text.
  static int fd = memfd_create("quantum_fuzz", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, text, len, 0) != static_cast<ssize_t>(len)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  quantum::QuantumEngine q;
  q.load(path, 1 + data[0] % 80);
  std::string query(text, len < 40 ? len : 40);
  check_answer(q.search(query, 1, 100));
  check_answer(q.search(query, 2, 1));
  check_answer(q.stats());
  return 0;
}
