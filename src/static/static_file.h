// Static file serving for "file" rules: maps the request path below the rule's root, refuses path
// tricks and hidden files, resolves index files, and answers with validators, 304, single byte
// ranges and gzip (a precompressed ".gz" sibling, or a body compressed once and kept in the
// response cache). Plain connections send bodies with sendfile.
//
//   StaticOptions o{};  snprintf(o.root, sizeof o.root, "/srv/www");
//   serve_file(conn, path, method, o, req.header_block);   // always answers; never closes it
#pragma once
#include <cstdint>
#include <string_view>

#include "wire/conn.h"
class Answer;

// How one "file" rule serves its tree. Fields are NUL-terminated; 0 / "" is the default.
struct StaticOptions {
  char root[512];          // required: the tree the request path is mapped below
  char index[128];         // comma-separated index file names tried for a directory
  char mime_override[64];  // Content-Type for every file, instead of the extension's
  char disposition[16];    // "inline", "attachment" or "" (none)
  int32_t ttl;             // Cache-Control max-age; under 1 means 3600
  int32_t force_download;  // 1: Content-Disposition: attachment
  int32_t range;           // 1: single byte ranges are honoured
  int32_t gzip;            // 1: .gz siblings and on-the-fly gzip for clients that take it
  int32_t directory_listing;
  int32_t allow_hidden;  // 1: names starting with "." are served
};

// `headers`: the request's header lines after the request line. Range, Accept-Encoding and
// If-None-Match are looked for there only up to the blank line, so a request body never reads as
// headers. Hidden names (a path component starting with ".") are refused unless allow_hidden.
void serve_file(Conn& c, std::string_view path, std::string_view method, const StaticOptions& m,
                std::string_view headers);

// The same answers on a thread that must not wait (accept and connection-loop threads): a regular
// file whose head and body fit `cap` bytes is read into `body` (cap bytes) and built into `a` with
// the bytes serve_file sends; refusals and 304 are built too. kHandOff, with nothing to send, for
// what may block or needs a worker's time: a Range when ranges are on, gzip negotiation, a larger
// file, a file that changed under the read. Plain connections only; `a` is sent by the caller.
enum class StaticInline { kAnswer, kHandOff };
StaticInline static_file_inline(std::string_view path, std::string_view method, const StaticOptions& m,
                                std::string_view headers, Answer* a, char* body, size_t cap);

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
// Parses the first header line of `headers` that begins "Range:" (exact case); false when there is
// none or it cannot be satisfied (the whole file is then sent with 200). The walk over the lines
// stops at the blank line.
bool static_parse_range(std::string_view headers, int64_t size, ByteRange* out);

// True when the request's Accept-Encoding takes gzip with a non-zero weight ("gzip;q=0" refuses it;
// "*" and "x-gzip" take it). Only the head counts; header names in any case.
bool static_accepts_gzip(std::string_view headers);

enum class PathCheck { kOk, kForbidden, kTooLong };
// Checks the request path and builds root + path with runs of "/" collapsed into `out`.
PathCheck static_build_path(std::string_view root, std::string_view path, char* out, size_t cap);
