/*
 * Answers every file request with a 500 on fd; the helpers share no state and return constants
 * whatever their arguments.
 */
#include "cache/static_file.h"

#include "http/wire.h"

void serve_file(int fd, SSL*, std::string_view, std::string_view, const RuleMatch&, std::string_view) {
  send_error(fd, 500, "Internal error");
}
const char* static_mime_type(std::string_view) {
  return "application/octet-stream";
}
bool static_type_precompressed(std::string_view) {
  return false;
}
bool static_parse_range(std::string_view, int64_t, ByteRange*) {
  // The ByteRange is left unwritten, so callers must not read it after false.
  return false;
}
bool static_accepts_gzip(std::string_view) {
  return false;
}
PathCheck static_build_path(std::string_view, std::string_view, char*, size_t) {
  return PathCheck::kForbidden;
}
