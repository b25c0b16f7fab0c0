// Static file serving for "file" rules: maps the request path below the rule's root, refuses path
// tricks and hidden files, resolves index files, and answers with validators, 304, single byte
// ranges and gzip (a precompressed ".gz" sibling, or a body compressed once and kept in the
// response cache). Plain connections send bodies with sendfile.
//
//   serve_file(fd, tls, path, method, match, raw_request);   // always answers; never closes fd
#pragma once
#include <cstdint>
#include <string_view>

#include "rules/rule_match.h"

typedef struct ssl_st SSL;

void serve_file(int fd, SSL* tls, std::string_view path, std::string_view method, const RuleMatch& m,
                std::string_view raw_request);

// Content-Type for the text after the last "." of `path` (letter case ignored);
// "application/octet-stream" when there is none or it is unknown.
const char* static_mime_type(std::string_view path);

// True for types that gain nothing from gzip (images other than SVG, audio, video, archives, woff).
bool static_type_precompressed(std::string_view path);

// A single byte range resolved against a file size.
struct ByteRange {
  int64_t start;
  int64_t end;  // inclusive
};
// Parses the first "Range:" of `raw_request`; false when there is none or it cannot be satisfied
// (the whole file is then sent with 200).
bool static_parse_range(std::string_view raw_request, int64_t size, ByteRange* out);

// True when the request's first "Accept-Encoding:" value is at least 4 characters and mentions gzip.
bool static_accepts_gzip(std::string_view raw_request);

enum class PathCheck { kOk, kForbidden, kTooLong };
// Checks the request path and builds root + path with runs of "/" collapsed into `out`.
PathCheck static_build_path(std::string_view root, std::string_view path, char* out, size_t cap);
