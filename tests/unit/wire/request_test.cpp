/*
 * Checks the functions that turn raw HTTP/1.x bytes into a usable request, mostly by running
 * tables of inputs against expected results. The order of use shows in the tests: find_header_end
 * yields an offset just past the blank line, and the body-length, transfer-encoding and
 * parse_request calls take that offset as the limit of the head. check_head judges the head
 * strictly, while the smaller scanners only report what they find. Later tests cover what is done
 * with a parsed target: decoding, normalising, looking up a parameter. Results are views or go
 * into buffers the caller owns, so a test keeps its input string alive while it reads them.
 */
#include "wire/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds `text` in the given chunk sizes the way the reader does and returns the header end found.
size_t header_end_in_chunks(const std::string& text, const std::vector<size_t>& chunks) {
  // Running count of bytes received. It grows by one chunk per turn, as if the buffer had been
  // filled by successive reads.
  size_t got = 0;
  for (size_t c : chunks) {
    // The count before this chunk tells find_header_end how much it has already seen. It may not
    // start its search exactly there: when "\r\n\r" came earlier and "\n" comes now, the match
    // begins three bytes before prev.
    size_t prev = got;
    got += c;
    if (size_t end = find_header_end(text.data(), got, prev)) return end;
  }
  return 0;
}

// The terminator starts at offset 23, so the expected end is 27 of 31 bytes. Cuts 1 to 26 need the
// second read to complete it, with the first call returning 0; from cut 27 on, the first read
// already holds it. "BODY" makes sure the result is the end of the head and not the end of the
// data.
TEST(HeaderEnd, FoundWhereverTheTerminatorIsSplit) {
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY";
  const size_t want = req.find("\r\n\r\n") + 4;
  // Split the request into two reads at every position, then into one-byte reads.
  for (size_t cut = 1; cut < req.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(header_end_in_chunks(req, {cut, req.size() - cut}), want);
  }
  EXPECT_EQ(header_end_in_chunks(req, std::vector<size_t>(req.size(), 1)), want);
}

// A result of 0 means "not yet". It cannot be confused with a real end, because the earliest
// possible one is 4, when the terminator opens the buffer.
TEST(HeaderEnd, IncompleteOrBareLineFeedsGiveNone) {
  for (std::string s : {"GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\n\n", "\r\n\r", "", "ab"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(find_header_end(s.data(), s.size(), 0), 0u);
  }
  std::string first = "\r\n\r\nX";
  EXPECT_EQ(find_header_end(first.data(), first.size(), 0), 4u);
}

TEST(AnnouncedBodyLength, AnyCaseNameBeforeTheHeaderEnd) {
  struct Case {
    const char* text;
    // Both a missing header and a value without digits give 0, so a caller cannot tell them apart
    // here. A number too large for size_t becomes the largest size_t instead of wrapping to a
    // small, plausible length.
    size_t want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 10},
      {"POST / HTTP/1.1\r\nContent-Length:\t  42\r\n\r\n", 42},
      {"POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\n", 10},
      {"POST / HTTP/1.1\r\nX-Content-Length: 7\r\n\r\n", 0},  // a name that only ends in it
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nX: 1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", static_cast<size_t>(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s = c.text;
    EXPECT_EQ(announced_body_length(s.data(), find_header_end(s.data(), s.size(), 0)), c.want);
  }
  // A Content-Length inside the body does not count.
  std::string body = "POST / HTTP/1.1\r\nX: 1\r\n\r\nContent-Length: 5";
  // The header end is 25, exactly where the body's "Content-Length: 5" begins, so the scan's limit
  // is what keeps that text out.
  EXPECT_EQ(announced_body_length(body.data(), find_header_end(body.data(), body.size(), 0)), 0u);
}

// Only the presence of the header is reported, whatever coding it names, so gzip counts as much as
// chunked. A blank before the colon makes it a different name here; refusing such lines is the job
// of check_head.
TEST(TransferEncoding, AnyCaseAtLineStartOnly) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: a\r\ntRANSFER-encoding: gzip\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nX-Transfer-Encoding: chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\n\r\nTransfer-Encoding: chunked", false},  // body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s = c.text;
    EXPECT_EQ(has_transfer_encoding(s.data(), find_header_end(s.data(), s.size(), 0)), c.want);
  }
}

TEST(RequestLine, MethodAndTargetLimits) {
  // These strings must outlive the table, since one row keeps only the pointer from m15.c_str().
  const std::string m15(15, 'M'), m16(16, 'M');
  // The slash counts towards the limit: 1 + 4094 gives 4095 bytes, the longest target accepted,
  // and one more "a" is refused.
  const std::string t4095 = "/" + std::string(4094, 'a'), t4096 = "/" + std::string(4095, 'a');
  struct Case {
    std::string line;
    // The two failures are split by cause. A missing blank or a method of 0 or 16 bytes is
    // kBadRequest, while a target that is empty or over the limit is kUriTooLong. "GET  HTTP/1.1"
    // falls in the second group because the second blank ends the target at once.
    ParseStatus want;
    const char* method;
    std::string target;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x", ParseStatus::kOk, "GET", "/a?b=1"},
      {"GET /no-version", ParseStatus::kOk, "GET", "/no-version"},
      {"GET /x\rjunk after CR", ParseStatus::kOk, "GET", "/x"},
      {"BREW /pot ANYTHING/9", ParseStatus::kOk, "BREW", "/pot"},
      {m15 + " /", ParseStatus::kOk, m15.c_str(), "/"},
      {"GET " + t4095 + " HTTP/1.1", ParseStatus::kOk, "GET", t4095},
      {"GET", ParseStatus::kBadRequest, "", ""},
      {"GET\r\n/x HTTP/1.1", ParseStatus::kBadRequest, "", ""},  // blank only after the line end
      {" / HTTP/1.1", ParseStatus::kBadRequest, "", ""},
      {m16 + " / HTTP/1.1", ParseStatus::kBadRequest, "", ""},
      {"GET  HTTP/1.1", ParseStatus::kUriTooLong, "", ""},
      {"GET \r\n", ParseStatus::kUriTooLong, "", ""},
      {"GET " + t4096 + " HTTP/1.1", ParseStatus::kUriTooLong, "", ""},
  };
  for (const Case& c : cases) {
    // Some lines run past 4000 bytes, so the trace shows just the start.
    SCOPED_TRACE(c.line.substr(0, 60));
    RequestLine rl{};
    ASSERT_EQ(parse_request_line(c.line, &rl), c.want);
    // A refused line promises nothing about the output fields, so they are compared on success
    // alone.
    if (c.want == ParseStatus::kOk) {
      EXPECT_EQ(rl.method, c.method);
      EXPECT_EQ(rl.target, c.target);
    }
  }
}

TEST(HeaderValues, FirstLineOfEachNameTrimmedAnyCase) {
  std::string h =
      "host:   example.com \t\r\n"
      "USER-AGENT:\tcurl/8\r\n"
      "Host: second.example\r\n"
      "Cookie : not-a-cookie-line\r\n"
      "X-Authorization: no\r\n"
      "authorization: Bearer  t0k \r\n"
      "Content-Length: 3\r\n"
      "\r\n"
      "Cookie: in-the-body\r\n";
  HeaderValues v;
  // The values are views, so the text they were parsed from has to stay alive as long as they are
  // read.
  parse_header_values(h, &v);
  EXPECT_EQ(v.host, "example.com");
  EXPECT_EQ(v.user_agent, "curl/8");
  // Trimming touches the ends only; the two blanks inside the value are kept.
  EXPECT_EQ(v.authorization, "Bearer  t0k");
  EXPECT_EQ(v.content_length, "3");
  EXPECT_EQ(v.cookie.data(), nullptr);  // "Cookie :" is not the name, the body is not scanned

  HeaderValues empty;
  parse_header_values("Host:\r\nCookie:   \r\n\r\n", &empty);
  EXPECT_TRUE(empty.host.empty());
  EXPECT_NE(empty.host.data(), nullptr);  // present but empty, unlike an absent header
  EXPECT_TRUE(empty.cookie.empty());
}

TEST(AcceptsCoding, ListsWeightsAndAbsence) {
  struct Case {
    const char* headers;
    const char* coding;
    // Entries are compared as whole tokens, so "gzipped" is not gzip, though "x-gzip" counts as an
    // alias. A weight of zero refuses the coding however many decimals it has, and "*" decides
    // just for codings the list does not name, wherever it stands in the list.
    bool accepted;
  } cases[] = {
      {"Host: h\r\n\r\n", "gzip", false},  // no header: identity only
      {"Host: h\r\n\r\n", "identity", true},
      {"Accept-Encoding: gzip, deflate, br\r\n\r\n", "gzip", true},
      {"accept-encoding:br,GZIP\r\n\r\n", "gzip", true},
      {"Accept-Encoding: deflate, br\r\n\r\n", "gzip", false},
      {"Accept-Encoding: x-gzip\r\n\r\n", "gzip", true},
      {"Accept-Encoding: gzip;q=0\r\n\r\n", "gzip", false},
      {"Accept-Encoding: gzip; q=0.000, br\r\n\r\n", "gzip", false},
      {"Accept-Encoding: gzip;q=0.5\r\n\r\n", "gzip", true},
      {"Accept-Encoding: *\r\n\r\n", "br", true},
      {"Accept-Encoding: *;q=0, gzip\r\n\r\n", "br", false},
      {"Accept-Encoding: *, gzip;q=0\r\n\r\n", "gzip", false},  // the named entry wins over "*"
      {"Accept-Encoding: gzipped\r\n\r\n", "gzip", false},
      {"X-Accept-Encoding: gzip\r\n\r\n", "gzip", false},
      {"Host: h\r\n\r\nAccept-Encoding: gzip\r\n", "gzip", false},  // the body is not scanned
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepts_coding(c.headers, c.coding), c.accepted) << c.headers << " / " << c.coding;
}

TEST(ParseRequest, RecordViewsIntoTheBuffer) {
  std::string s = "POST /p%41th HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody";
  // This offset separates head from body in parse_request: what lies before it is parsed as lines,
  // the four bytes after it become the body.
  size_t end = find_header_end(s.data(), s.size(), 0);
  ParsedRequest r;
  ASSERT_EQ(parse_request(s.data(), s.size(), end, &r), ParseStatus::kOk);
  EXPECT_EQ(r.method, "POST");
  // The target is still percent-encoded at this stage; decoding is left to make_request_path.
  EXPECT_EQ(r.target, "/p%41th");
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.headers.host, "h");
  EXPECT_EQ(r.header_block, "Host: h\r\nContent-Length: 4\r\n");  // the head only, never the body
  // Pointer equality shows that nothing was copied, so the buffer must outlive the record.
  EXPECT_EQ(r.raw.data(), s.data());

  // The header block handed to the rules is cut to 8191 bytes.
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(20000, 'v') + "\r\n\r\n";
  // The full block would be 20005 bytes, yet the request is still accepted: the cut shortens the
  // view and is not an error. The record is reused on purpose, so the empty body below also shows
  // that "body" from the first parse does not linger.
  ASSERT_EQ(parse_request(big.data(), big.size(), find_header_end(big.data(), big.size(), 0), &r),
            ParseStatus::kOk);
  EXPECT_EQ(r.header_block.size(), kHeaderBlockMax);
  EXPECT_TRUE(r.body.empty());
}

TEST(BareLineFeed, FoundOnlyWithoutItsCarriageReturn) {
  std::string s = "GET / HTTP/1.1\r\nA: b\nC: d\r\n";
  // Offset 20, the line feed after "A: b". The other two, at 15 and at the end, each follow a
  // carriage return.
  size_t bare = s.find("\nC");
  EXPECT_TRUE(has_bare_lf(s.data(), 0, s.size()));
  // The end of the range is exclusive, so the line feed at 20 itself is not examined.
  EXPECT_FALSE(has_bare_lf(s.data(), 0, bare));
  EXPECT_TRUE(has_bare_lf(s.data(), bare, bare + 1));  // the CR before `from` is looked at
  EXPECT_FALSE(has_bare_lf(s.data(), 15, 16));         // the LF of the first CR LF, read on its own
  // At offset 0 there is no earlier byte to look at, and the line feed counts as bare.
  EXPECT_TRUE(has_bare_lf("\n", 0, 1));
}

TEST(CheckHead, RefusesWhatABackendCouldReadDifferently) {
  struct Case {
    const char* head;  // the header lines after "POST / HTTP/1.1\r\n", blank line added
    // Anything two parsers might frame differently is refused, with the cause kept apart: broken
    // syntax or conflicting lengths are kBadRequest, a transfer coding is kLengthRequired, and an
    // Expect value other than 100-continue is kExpectationFailed. Equal repeated lengths pass
    // because they leave just one reading.
    HeadStatus want;
    // Compared only for accepted heads. An accepted head without Content-Length reports 0.
    size_t length;
    bool expect_continue;
  } cases[] = {
      {"Host: a\r\ncontent-length: 12\r\n", HeadStatus::kOk, 12, false},
      {"CONTENT-LENGTH:\t5 \r\nContent-Length: 5\r\n", HeadStatus::kOk, 5, false},  // equal repeats
      {"Content-Length: 5\r\nContent-Length: 6\r\n", HeadStatus::kBadRequest, 0, false},
      {"Content-Length: 5, 5\r\n", HeadStatus::kBadRequest, 0, false},
      {"Content-Length: -1\r\n", HeadStatus::kBadRequest, 0, false},
      {"Content-Length: \r\n", HeadStatus::kBadRequest, 0, false},
      {"Content-Length : 5\r\n", HeadStatus::kBadRequest, 0, false},  // blank before the colon
      {"Host\t: a\r\n", HeadStatus::kBadRequest, 0, false},
      {"X-A: 1\r\n  continued\r\n", HeadStatus::kBadRequest, 0, false},  // obs-fold
      {"X-A: 1\r\n\tcontinued\r\n", HeadStatus::kBadRequest, 0, false},
      {"NoColon\r\n", HeadStatus::kBadRequest, 0, false},
      {": empty name\r\n", HeadStatus::kBadRequest, 0, false},
      {"X-A: a\rb\r\n", HeadStatus::kBadRequest, 0, false},  // bare CR inside a value
      {"X-A: a\nb\r\n", HeadStatus::kBadRequest, 0, false},  // bare LF inside a value
      {"X-A: a\x01b\r\n", HeadStatus::kBadRequest, 0, false},
      {"X-A: tab\there\r\n", HeadStatus::kOk, 0, false},
      {"Transfer-Encoding: chunked\r\n", HeadStatus::kLengthRequired, 0, false},
      {"Expect: 100-Continue\r\nContent-Length: 3\r\n", HeadStatus::kOk, 3, true},
      {"Expect: 200-ok\r\n", HeadStatus::kExpectationFailed, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string s = std::string("POST / HTTP/1.1\r\n") + c.head + "\r\n";
    // A fresh record per case keeps a length or flag from the previous row from passing for this
    // one's result.
    HeadInfo info;
    EXPECT_EQ(check_head(s.data(), s.size(), &info), c.want);
    if (c.want == HeadStatus::kOk) {
      EXPECT_EQ(info.body_length, c.length);
      EXPECT_EQ(info.expect_continue, c.expect_continue);
    }
  }
  // A NUL anywhere in the head, the request line included.
  std::string nul("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 31);
  HeadInfo info;
  EXPECT_EQ(check_head(nul.data(), nul.size(), &info), HeadStatus::kBadRequest);
}

TEST(ParseRequest, AbsoluteFormBecomesPathAndHost) {
  struct Case {
    const char* line;
    ParseStatus want;
    const char* target;
    // Each request also carries "Host: fromheader", so the value shows which source was used. A
    // port stays part of the host; an empty host or one with user information is refused.
    const char* host;
  } cases[] = {
      {"GET http://example.com/a/b?x=1 HTTP/1.1", ParseStatus::kOk, "/a/b?x=1", "example.com"},
      {"GET HTTPS://h:8080/ HTTP/1.1", ParseStatus::kOk, "/", "h:8080"},
      {"GET /plain HTTP/1.1", ParseStatus::kOk, "/plain", "fromheader"},
      {"GET http://example.com HTTP/1.1", ParseStatus::kBadRequest, "", ""},  // no path
      {"GET http:///x HTTP/1.1", ParseStatus::kBadRequest, "", ""},
      {"GET http://user@evil/x HTTP/1.1", ParseStatus::kBadRequest, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string s = std::string(c.line) + "\r\nHost: fromheader\r\n\r\n";
    ParsedRequest r;
    // These requests have no body, so the header end equals the full size.
    ASSERT_EQ(parse_request(s.data(), s.size(), s.size(), &r), c.want);
    if (c.want != ParseStatus::kOk) continue;
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headers.host, c.host);  // the absolute form's host wins over the Host header
  }
}

TEST(RequestPath, DecodedAndNormalised) {
  struct Case {
    std::string target;
    ParseStatus want;
    // The expected text is the normalised path followed by "?" and the decoded query. Dot segments
    // are resolved in the path alone, so "x=/../y" survives. An encoded "?" or "%" in the path
    // stays encoded, otherwise "/a%3fb" would look like path "/a" with query "b".
    std::string path;
    // Bytes before the "?" that starts the query: "/s?q=a b&c" gives 2. The limit applies to this
    // length after normalising, so "/x/../" plus 510 letters, 516 bytes as sent, shrinks to 511
    // and passes, while a plain path of 512 is refused.
    size_t path_len;
  } cases[] = {
      {"/a+b.txt", ParseStatus::kOk, "/a+b.txt", 8},  // "+" is a blank only in the query
      {"/s?q=a+b%26c", ParseStatus::kOk, "/s?q=a b&c", 2},
      {"/x/../private/keys", ParseStatus::kOk, "/private/keys", 13},
      {"//private//keys", ParseStatus::kOk, "/private/keys", 13},
      {"/a/./b/.", ParseStatus::kOk, "/a/b/", 5},
      {"/a/b/..", ParseStatus::kOk, "/a/", 3},
      {"/../../etc", ParseStatus::kOk, "/etc", 4},
      {"/a%2F..%2Fprivate", ParseStatus::kOk, "/private", 8},  // decoded before normalising
      {"/%2e%2E/private?x=/../y", ParseStatus::kOk, "/private?x=/../y", 8},
      {"/keys?.css", ParseStatus::kOk, "/keys?.css", 5},
      {"/a%3fb%25c", ParseStatus::kOk, "/a%3Fb%25c", 10},  // kept apart from "/a?b"
      {"/", ParseStatus::kOk, "/", 1},
      {"*", ParseStatus::kOk, "*", 1},
      {"/api/x%00y", ParseStatus::kBadRequest, "", 0},
      {std::string("/api/x\0y", 8), ParseStatus::kBadRequest, "", 0},
      {"/api/x?y=%00", ParseStatus::kBadRequest, "", 0},
      {"/a%zz", ParseStatus::kBadRequest, "", 0},
      {"/a%4", ParseStatus::kBadRequest, "", 0},
      {"private/keys", ParseStatus::kBadRequest, "", 0},
      {"/" + std::string(511, 'a'), ParseStatus::kUriTooLong, "", 0},
      {"/" + std::string(510, 'a'), ParseStatus::kOk, "/" + std::string(510, 'a'), 511},
      {"/x/../" + std::string(510, 'a'), ParseStatus::kOk, "/" + std::string(510, 'a'), 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    char out[kMaxTargetLen + 1];
    std::string_view path;
    // No row expects 99, so a call that forgets to set the length is caught.
    size_t path_len = 99;
    ASSERT_EQ(make_request_path(c.target, out, sizeof out, kRulePathMax, &path, &path_len), c.want);
    if (c.want != ParseStatus::kOk) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(path_len, c.path_len);
    // The terminator lets the result be used as a C string too. Indexing out by path.size() relies
    // on the view starting at out[0].
    EXPECT_EQ(out[path.size()], '\0');
  }
}

// Unlike make_request_path, this decoder refuses nothing: malformed escapes produce some byte or
// stay as they are, and "+" becomes a blank everywhere, even in a path.
TEST(PercentDecode, Cases) {
  struct Case {
    std::string in;
    // A std::string, since two of the results contain a NUL byte that would end a plain C string
    // early.
    std::string want;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"/a+b", "/a b"},
      {"%41%42c", "ABc"},
      {"%2f%2F", "//"},
      {"%4G", std::string("\x04", 1)},  // reading stops at the first non-hex digit
      {"%GG", std::string("\0", 1)},    // no digits give 0
      {"end%4", "end%4"},               // fewer than two characters after "%"
      {"end%", "end%"},
      {"%%41", std::string("\x00\x31", 2)},  // "%%4" is one byte (no digits: 0), then "1"
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    size_t n = percent_decode(c.in, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.want);
    EXPECT_EQ(out[n], '\0');
  }
  char small[4];
  // The capacity includes the terminator, so four bytes hold three characters, and the rest is
  // dropped without an error.
  EXPECT_EQ(percent_decode("abcdef", small, sizeof small), 3u);
  EXPECT_STREQ(small, "abc");
}

TEST(QueryParam, Cases) {
  const std::string long_value = "k=" + std::string(300, 'v');
  struct Case {
    std::string text;
    const char* name;
    // An absent name and an empty value both give "" and length 0, so callers cannot tell them
    // apart. The name is matched as plain text: in "mykey=1&key=2" it is found at offset 2, the
    // "=" is skipped, and copying stops at "&", which gives "1".
    std::string want;
  } cases[] = {
      {"key=abc&x=1", "key", "abc"},
      {"x=1&key=abc", "key", "abc"},
      {"key=", "key", ""},
      {"key", "key", ""},             // nothing after the name
      {"x=1", "key", ""},             // absent
      {"mykey=1&key=2", "key", "1"},  // first occurrence, even inside another name
      {"key:abc&", "key", "abc"},     // any one character after the name is skipped
      {long_value, "k", std::string(255, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Larger than the 300-byte value, so the cut to 255 comes from query_param's own limit and not
    // from the room available here.
    char out[512];
    size_t n = query_param(c.text, c.name, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.want);
    EXPECT_STREQ(out, c.want.c_str());
  }
  char tiny[4];
  EXPECT_EQ(query_param("key=abcdef", "key", tiny, sizeof tiny), 3u);
  EXPECT_STREQ(tiny, "abc");
}

// Each caller gets its own value even when many threads ask at once (no shared result buffer).
TEST(QueryParamConcurrency, CallersNeverSeeEachOthersValues) {
  std::vector<std::thread> threads;
  // Threads only count mismatches; the check itself is made once, after they have finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it while the threads run. The counter
    // is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([t, &wrong] {
      std::string text = "a=1&key=thread" + std::to_string(t) + "&z=9";
      std::string want = "thread" + std::to_string(t);
      char out[256];
      // Many repetitions make overlapping calls likely. The values differ only in their last
      // digit, so a shared buffer would show up as another thread's number.
      for (int i = 0; i < 20000; ++i) {
        query_param(text, "key", out, sizeof out);
        if (want != out) wrong.fetch_add(1);
      }
    });
  }
  // Joining must come before the count is read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EmptySearchAnswer, FixedText) {
  EXPECT_EQ(kEmptySearchAnswer.size(), 44u);
  EXPECT_EQ(kEmptySearchAnswer, R"({"data":[],"total":0,"page":1,"per_page":20})");
}

}  // namespace

TEST(RequestFraming, VersionConnectionTokensAndLengthLines) {
  struct {
    const char* line;
    const char* head;
    // The digit after "HTTP/1."; -1 stands for every other case shown, a different major version
    // or no version at all.
    int minor;
    // These report only what the Connection header says, as list tokens in any case. The HTTP/1.1
    // row without that header has both false, so the version's default is not folded in and has to
    // be applied by the caller.
    bool close, keep;
    // Counts the lines and does not compare their values, so a repeated equal length, which
    // check_head accepts, still shows up as 2.
    int lengths;
  } cases[] = {
      {"GET / HTTP/1.1", "Host: a\r\n\r\n", 1, false, false, 0},
      {"GET / HTTP/1.0", "Connection: Keep-Alive\r\n\r\n", 0, false, true, 0},
      {"GET / HTTP/1.1", "connection: upgrade, CLOSE\r\n\r\n", 1, true, false, 0},
      {"GET / HTTP/2.0", "\r\n", -1, false, false, 0},
      {"GET /", "\r\n", -1, false, false, 0},
      {"POST / HTTP/1.1", "Content-Length: 3\r\ncontent-length: 3\r\n\r\nConnection: close\r\n", 1, false,
       false, 2},  // a body line is no header
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " | " + c.head);
    RequestFraming f = request_framing(c.line, c.head);
    EXPECT_EQ(f.version_minor, c.minor);
    EXPECT_EQ(f.close, c.close);
    EXPECT_EQ(f.keep_alive, c.keep);
    EXPECT_EQ(f.length_lines, c.lengths);
  }
}
