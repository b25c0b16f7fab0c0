// Configuration lines from arbitrary bytes: the reader must never crash, overrun a field or
// leave a list count beyond its capacity, and the /config document built from whatever it
// stored must stay within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/config_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The published record, so config_json sees what the lines stored. Single-threaded here.
  Config* c = &cfg_mut();
  config_fill_defaults(*c);
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at).substr(0, 1023);
    config_apply_line(*c, line.c_str());
    at = nl + 1;
  }
  if (c->cache_rule_count > kMaxCacheRules || c->ft_index_count > kMaxFtIndexes ||
      c->ac_index_count > kMaxAcIndexes || c->searchable_count > kMaxSearchables ||
      c->json_path_count > kMaxJsonPaths || c->database_count > kMaxDatabases)
    std::abort();
  for (int i = 0; i < c->ft_index_count; ++i)
    if (c->ft_indexes[i].field_count > kMaxFtFields) std::abort();
  for (const config_keys::KeyRow& r : config_keys::table())
    if (r.field.type == config_keys::FieldType::Text &&
        !std::memchr(config_keys::text_at(*c, r.field), '\0', r.field.size))
      std::abort();

  static char doc[16384];
  size_t len = config_json(doc, sizeof doc);
  if (len >= sizeof doc || doc[len] != '\0') std::abort();
  return 0;
}
