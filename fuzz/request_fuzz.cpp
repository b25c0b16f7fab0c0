// libFuzzer target for the request reader and parser: the input is split into "reads" the way a
// socket might deliver it (the first byte picks the read size), the header end is searched
// incrementally, the head is validated, and the complete request goes through the parser, the
// request path (decoding, normalising), percent-decoding and the query-parameter helper. Every view
// must stay inside the input; a head the validator accepts frames its body as the plain reader does;
// a path it produces is normalised and normalising it again changes nothing. The input is a stream:
// after a request the validator frames, the bytes that follow are read as the next one (as on a kept
// connection, up to 16 requests), and the connection loop's readiness test agrees with the framing.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVK_FUZZ=ON -DBUILD_TESTING=OFF \
//     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined   # coverage for the libraries too
//   build-fuzz/fuzz/request_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <string>

#include "http/conn_loop.h"
#include "wire/request.h"

namespace {

void check_inside(std::string_view v, const char* base, size_t len) {
  if (v.data() == nullptr) return;
  if (v.data() < base || v.data() + v.size() > base + len) abort();
}

// Checks one request at the start of p[0, len); returns the bytes the reader frames as that request
// (head and announced body), 0 when it would not take another request after it.
size_t one_request(const char* p, size_t len, size_t step) {
  size_t got = 0, header_end = 0;
  bool bare_lf = false;
  while (got < len && header_end == 0) {
    size_t prev = got;
    got = got + step < len ? got + step : len;
    header_end = find_header_end(p, got, prev);
    bare_lf = bare_lf || has_bare_lf(p, prev, header_end != 0 ? header_end : got);
  }
  // The incremental search agrees with a search over everything received at once.
  if (header_end != find_header_end(p, got, 0)) abort();
  // So does the bare line feed check, read by read.
  if (bare_lf != has_bare_lf(p, 0, header_end != 0 ? header_end : got)) abort();
  size_t framed = 0;
  if (header_end > 0) {
    if (header_end > len || memcmp(p + header_end - 4, "\r\n\r\n", 4) != 0) abort();
    size_t plain = announced_body_length(p, header_end);
    bool te = has_transfer_encoding(p, header_end);
    HeadInfo info;
    HeadStatus hs = check_head(p, header_end, &info);
    if (hs == HeadStatus::kOk || hs == HeadStatus::kExpectationFailed) {
      // An accepted head holds no bare line ends or NULs, and both readers frame the body alike.
      if (bare_lf || memchr(p, '\0', header_end) != nullptr) abort();
      if (hs == HeadStatus::kOk && (te || info.body_length != plain)) abort();
    }
    if (hs == HeadStatus::kOk && info.body_length <= len - header_end) framed = header_end + info.body_length;
  }
  // The loop hands a connection over once the request is whole, and never while it is still short
  // of an accepted head's body that fits the buffer.
  const size_t cap = kSmallReadLimit;
  if (len < cap) {
    const bool ready = conn_head_ready(p, len, cap);
    if (framed != 0 && !ready) abort();
    if (header_end == 0 && ready != has_bare_lf(p, 0, len)) abort();
  }
  // Bytes after the framed request are the next request's, not this body.
  if (framed != 0) len = framed;

  ParsedRequest req;
  if (parse_request(p, len, header_end, &req) != ParseStatus::kOk) return framed;
  if (req.method.empty() || req.method.size() > kMaxMethodLen) abort();
  if (req.target.empty() || req.target.size() > kMaxTargetLen) abort();
  if (req.header_block.size() > kHeaderBlockMax) abort();
  for (std::string_view v :
       {req.method, req.target, req.header_block, req.body, req.headers.host, req.headers.cookie,
        req.headers.authorization, req.headers.user_agent, req.headers.content_length})
    check_inside(v, p, len);

  if (!req.authority.empty()) {
    check_inside(req.authority, p, len);
    if (req.headers.host != req.authority || req.target[0] != '/') abort();
  }

  char path_buf[kMaxTargetLen + 1];
  std::string_view path;
  size_t path_len = 0;
  if (make_request_path(req.target, path_buf, sizeof path_buf, kRulePathMax, &path, &path_len) ==
      ParseStatus::kOk) {
    if (path.size() >= kRulePathMax || path_len > path.size() || path_len == 0) abort();
    if (memchr(path.data(), '\0', path.size()) != nullptr || path_buf[path.size()] != '\0') abort();
    std::string part(path.substr(0, path_len));
    if (part != "*") {
      if (part[0] != '/' || part.find("//") != std::string::npos || part.find("/./") != std::string::npos ||
          part.find("/../") != std::string::npos)
        abort();
      char again[kMaxTargetLen + 1];
      std::string_view p2;
      size_t l2 = 0;
      if (make_request_path(part, again, sizeof again, kRulePathMax, &p2, &l2) != ParseStatus::kOk ||
          p2 != part)
        abort();
    }
  }

  char decoded[kMaxTargetLen + 1];
  size_t n = percent_decode(req.target, decoded, sizeof decoded);
  if (n > req.target.size() || decoded[n] != '\0') abort();
  char value[256];
  size_t vn = query_param(req.target, "q", value, sizeof value);
  if (vn > 255 || value[vn] != '\0') abort();

  const std::string_view line = req.raw.substr(0, req.raw.find_first_of("\r\n"));
  const RequestFraming f = request_framing(line, req.header_block);
  // A head the validator accepts with a body announces its length on a line the keep-alive decision
  // sees (while the whole head fits the block it scans).
  if (framed > header_end && header_end <= kHeaderBlockMax && f.length_lines == 0) abort();
  return framed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = 1 + data[0] % 64;
  size_t at = 1;
  for (int round = 0; round < 16 && at < size; ++round) {
    // An exact-size heap copy of what is left, so ASan catches any read past the received bytes.
    std::vector<char> buf(data + at, data + size);
    size_t used = one_request(buf.data(), buf.size(), step);
    if (used == 0) break;
    at += used;
  }
  return 0;
}
