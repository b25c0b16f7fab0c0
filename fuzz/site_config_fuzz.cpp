// libFuzzer target for the site-file parser: any byte string must read without a crash or a
// sanitizer report, leave every text field terminated within its width, and keep the name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sites/site_config.h"
// Compiled into the target so the fuzzer sees the parser's branches (the libraries carry no
// coverage instrumentation).
#include "sites/site_config.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

template <size_t N>
void check_text(const char (&field)[N]) {
  if (memchr(field, '\0', N) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Unknown keys print a warning each; the console is not what is tested.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SiteEntry e;
  site_entry_init(e, "fuzz");
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (size > 0 && f == nullptr) abort();
  if (f) {
    site_entry_read(f, e);
    fclose(f);
  }
  check_text(e.name);
  check_text(e.document_root);
  check_text(e.backend_target);
  check_text(e.ssl_cert_file);
  check_text(e.ssl_key_file);
  check_text(e.cache_prefix);
  check_text(e.cache_key_pattern);
  if (strcmp(e.name, "fuzz") != 0) abort();
  // Text values are trimmed: none begins with a blank or a tab.
  if (e.document_root[0] == ' ' || e.document_root[0] == '\t') abort();
  return 0;
}
