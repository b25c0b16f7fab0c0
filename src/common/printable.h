// Client text on its way to the console or the log: control bytes become "\xNN", so a key or a path
// can neither forge log lines nor send terminal escapes.
//
//   char shown[512];
//   vk_log("[CACHE] path=%s", printable(path, shown, sizeof shown));
#pragma once
#include <cstddef>
#include <cstdio>
#include <string_view>

// Writes `in` into `out` (cut at `cap` - 1 bytes, never inside an escape) and returns `out`.
inline const char* printable(std::string_view in, char* out, size_t cap) {
  if (cap == 0) return "";
  size_t n = 0;
  for (unsigned char c : in) {
    if (c < 0x20 || c == 0x7f) {
      if (n + 5 > cap) break;
      n += static_cast<size_t>(snprintf(out + n, cap - n, "\\x%02x", c));
    } else {
      if (n + 2 > cap) break;
      out[n++] = static_cast<char>(c);
    }
  }
  out[n] = '\0';
  return out;
}
