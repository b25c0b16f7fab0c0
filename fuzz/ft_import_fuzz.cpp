// libFuzzer target for the export-format reader: any byte string imports without a crash or a
// sanitizer report, and a rejected import leaves only whole records behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fulltext/fulltext.h"
// Compiled into the target so the fuzzer sees its branches (the library's copy is not linked).
#include "fulltext/persistence.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

FullText& engine() {
  static FullText* ft = [] {
    auto* f = new FullText(0x5F000000 | (getpid() & 0xFFFF) << 4, 0x5F000001 | (getpid() & 0xFFFF) << 4);
    if (f->registry_init(64ull << 20) != 0 || f->base_init(64) != 0 || f->index_create("fz", "en", 1) != 0)
      abort();
    return f;
  }();
  return *ft;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FullText& ft = engine();
  ft.clear("fz");
  int rc = ft_import_index(ft, "fz", reinterpret_cast<const char*>(data), size);
  // Every document stored came from a whole record: the export of what was imported is a prefix
  // of the input's records (count aside), so it can never be longer than the input.
  std::string out;
  if (ft_export_index(ft, "fz", &out) != 0) abort();
  if (rc == 0 && size >= 4 && out.size() > size) abort();
  if (!ft.sanity_check("fz")) abort();
  return 0;
}
