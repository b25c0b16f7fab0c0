// libFuzzer target for the tokenizer and the eight analysers: any bytes give at most 1024
// NUL-terminated tokens of at most 127 bytes, and a normaliser never changes a token's length.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fulltext/fulltext.h"
#include "fulltext/analysis.cpp"  // NOLINT(bugprone-suspicious-include)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool locale = ft_set_locale();
  (void)locale;
  static FtTokens slots;
  const char* text = reinterpret_cast<const char*>(data);
  int n = ft_tokenize(text, size, slots);
  if (n < 0 || n > kFtMaxTokens) abort();
  int count = 0;
  const FtAnalyzer* analyzers = ft_analyzers(&count);
  for (int i = 0; i < n; ++i) {
    if (std::memchr(slots[i], '\0', kFtTokenBytes) == nullptr) abort();
    size_t len = std::strlen(slots[i]);
    for (int a = 0; a < count; ++a) {
      char copy[kFtTokenBytes];
      std::memcpy(copy, slots[i], len + 1);
      if (analyzers[a].normalize) analyzers[a].normalize(copy);
      if (std::strlen(copy) != len) abort();
      if (analyzers[a].stop) analyzers[a].stop(copy);
    }
  }
  // Batches of a long document cover the text without going backwards.
  size_t pos = 0;
  for (int rounds = 0; pos < size && rounds < 100000; ++rounds) {
    size_t before = pos;
    int got = ft_tokenize_from(text, size, &pos, slots);
    if (got == 0) break;
    if (pos <= before || pos > size) abort();
  }
  return 0;
}
