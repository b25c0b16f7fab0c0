// Content-Type table of static file serving, looked up by file extension.
#include <strings.h>

#include <cstring>

#include "static/static_file.h"

namespace {

// One extension and what is served for it; the strings are literals, so pointers to them stay
// valid for the whole run.
struct MimeEntry {
  // Lower case, without the dot and at most 5 characters: find() folds the request's extension to
  // lower case and gives up on longer ones, so any other spelling here would never match.
  const char* ext;
  const char* type;
  bool compressed;  // already compressed: gzip on the fly would cost CPU for no gain
};

// Sorted by extension (binary search below).
constexpr MimeEntry kMime[] = {
    {"7z", "application/x-7z-compressed", true},
    {"apk", "application/vnd.android.package-archive", true},
    {"avif", "image/avif", true},
    {"bmp", "image/bmp", true},
    {"css", "text/css; charset=utf-8", false},
    {"csv", "text/csv; charset=utf-8", false},
    {"deb", "application/x-debian-package", true},
    {"doc", "application/msword", false},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
    {"eot", "application/vnd.ms-fontobject", false},
    {"exe", "application/x-msdownload", false},
    {"flac", "audio/flac", true},
    {"gif", "image/gif", true},
    {"gz", "application/gzip", true},
    {"htm", "text/html; charset=utf-8", false},
    {"html", "text/html; charset=utf-8", false},
    {"ico", "image/x-icon", true},
    {"jpeg", "image/jpeg", true},
    {"jpg", "image/jpeg", true},
    {"js", "application/javascript; charset=utf-8", false},
    {"json", "application/json; charset=utf-8", false},
    {"m3u8", "application/vnd.apple.mpegurl", false},
    {"m4a", "audio/mp4", true},
    {"md", "text/markdown; charset=utf-8", false},
    {"mjs", "application/javascript; charset=utf-8", false},
    {"mkv", "video/x-matroska", true},
    {"mov", "video/quicktime", true},
    {"mp3", "audio/mpeg", true},
    {"mp4", "video/mp4", true},
    {"oga", "audio/ogg", true},
    {"ogg", "audio/ogg", true},
    {"opus", "audio/opus", true},
    {"otf", "font/otf", false},
    {"pdf", "application/pdf", false},
    {"png", "image/png", true},
    {"ppt", "application/vnd.ms-powerpoint", false},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", true},
    {"rar", "application/vnd.rar", true},
    {"svg", "image/svg+xml", false},
    {"tar", "application/x-tar", false},
    {"ts", "video/mp2t", true},
    {"ttf", "font/ttf", false},
    {"txt", "text/plain; charset=utf-8", false},
    {"wasm", "application/wasm", false},
    {"wav", "audio/wav", true},
    {"webm", "video/webm", true},
    {"webp", "image/webp", true},
    {"woff", "font/woff", true},
    {"woff2", "font/woff2", true},
    {"xls", "application/vnd.ms-excel", false},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},
    {"xml", "application/xml; charset=utf-8", false},
    {"zip", "application/zip", true},
};

// Looks up the text after the last dot of the whole path, not just of the file name. For
// "/v1.2/readme" that text is "2/readme", which is too long; a shorter one with a slash in it
// matches no entry. Null means no dot, an empty extension or an unknown one.
const MimeEntry* find(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view ext = path.substr(dot + 1);
  // Five is the longest extension in the table ("woff2") and leaves room in key for the
  // terminator; a longer entry needs both sizes raised.
  if (ext.empty() || ext.size() > 5) return nullptr;
  char key[6];
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    key[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  key[ext.size()] = '\0';
  // Half-open range [lo, hi) over 53 entries. "png" probes 26 (mov), 40 (ts), 33 (pdf), 37 (rar),
  // 35 (ppt), then hits 34.
  size_t lo = 0, hi = sizeof kMime / sizeof kMime[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = strcmp(kMime[mid].ext, key);
    if (c == 0) return &kMime[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

}  // namespace

const char* static_mime_type(std::string_view path) {
  const MimeEntry* e = find(path);
  return e ? e->type : "application/octet-stream";
}

// An unknown extension gives false, so such a file still counts as worth compressing.
bool static_type_precompressed(std::string_view path) {
  const MimeEntry* e = find(path);
  return e && e->compressed;
}
