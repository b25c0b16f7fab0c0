// libFuzzer target for the snapshot reader: any file under the snapshot name loads or is refused
// without a crash, a sanitizer report or an allocation larger than the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fulltext/fulltext.h"
#include "fulltext/persistence.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

struct World {
  FullText ft{0x5E000000 | (getpid() & 0xFFFF) << 4, 0x5E000001 | (getpid() & 0xFFFF) << 4};
  Persistence p{ft};
  std::string file;
  World() {
    std::string dir = "/tmp/vk-snapshot-fuzz-" + std::to_string(getpid());
    // A small "auto": clearing it between inputs stays cheap.
    if (ft.registry_init(128ull << 20) != 0 || ft.base_init(128) != 0 || p.init(dir.c_str()) != 0 ||
        ft.index_create("auto", "en", 1) != 0)
      abort();
    file = dir + "/snapshots/f.bin";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  FILE* f = std::fopen(w->file.c_str(), "wb");
  if (f == nullptr) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  w->ft.clear("auto");
  int rc = w->p.load("f");
  SnapshotHeaderView hv;
  SnapshotRead r = snapshot_parse_header(reinterpret_cast<const char*>(data), size, size, &hv);
  if (rc == 0 && r != SnapshotRead::kOk) abort();  // the reader and the file agree
  return 0;
}
