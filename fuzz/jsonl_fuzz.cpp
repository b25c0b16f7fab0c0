// libFuzzer target for the JSON-lines loader: any file is classified, split into values and loaded
// (or refused) without a crash, a sanitizer report or a document text past its buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fulltext/fulltext.h"
#include "fulltext/persistence.h"
#include "fulltext/loaders.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

struct World {
  FullText ft{0x5D000000 | (getpid() & 0xFFFF) << 4, 0x5D000001 | (getpid() & 0xFFFF) << 4};
  Persistence p{ft};
  FtLoader loader{ft, p};
  std::string file;
  World() {
    std::string dir = "/tmp/vk-jsonl-fuzz-" + std::to_string(getpid());
    if (ft.registry_init(64ull << 20) != 0 || ft.base_init(64) != 0 || p.init(dir.c_str()) != 0 ||
        ft.index_create("fz", "en", 1) != 0)
      abort();
    file = dir + "/data/in.json";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  int format = ft_detect_format_bytes(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
  if (format < kFtUnknown || format > kFtMinifiedJsonl) abort();

  // Each line on its own, as the stream loader splits it.
  std::string line(reinterpret_cast<const char*>(data), size);
  char text[512];
  ft_parse_line_values(line.c_str(), line.size(), [&](json_object* v) {
    size_t n = ft_document_text(v, text, sizeof text);
    if (n >= sizeof text || text[n] != '\0') abort();
  });

  FILE* f = std::fopen(w->file.c_str(), "wb");
  if (f == nullptr) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  w->ft.clear("fz");
  w->loader.loaded_reset();  // (run with -close_fd_mask=3: every load prints its lines)
  w->loader.load_json("fz", w->file.c_str());
  if (!w->ft.sanity_check("fz")) abort();
  return 0;
}
