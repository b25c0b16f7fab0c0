/*
 * Checks the JSON escaping of suggestions and the public suggest endpoint when no trie has been
 * set up. The endpoint tests reuse one request and change only its path, with a new Answer for
 * each call.
 */
#include "autocomplete/endpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string escape(std::string_view s) {
  std::string out(s.size() * 6, '\0');
  out.resize(ac_json_escape(s, out.data()));
  return out;
}

TEST(AcJsonEscape, EscapesAndReplacesInvalidUtf8) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"laptop", "laptop"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {std::string("\x01\n\x1f", 3), "\\u0001\\u000a\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"é€😀", "é€😀"},
      {"\xff", "\\ufffd"},
      {"a\xc3", "a\\ufffd"},  // a character cut short
      {"\xc3(", "\\ufffd("},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  // Each rejected byte gets its own replacement and scanning resumes at the next byte, so a
  // three-byte surrogate gives three and the bracket after a lone lead byte survives.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape(c.in), c.want);
  }
}

TEST(AcPublicSuggest, NeedsQAndAnswersEmptyWithoutTrie) {
  Answer a;
  EndpointRequest req{"GET", "/api/ac?x=1", "", "", true};
  ac_public_suggest(req, &a);
  EXPECT_EQ(a.head(), "HTTP/1.1 400 Missing q parameter\r\nContent-Type: text/plain\r\n");
  Answer b;
  req.path = "/api/ac?q=lap&limit=5";
  ac_public_suggest(req, &b);
  EXPECT_EQ(b.code(), 200);
  EXPECT_EQ(b.body(), "{\"suggestions\":[],\"total\":0}\n");
  Answer c;
  req.path = "/api/ac?q=%00%ff";  // decoded bytes of any kind are a prefix like any other
  ac_public_suggest(req, &c);
  EXPECT_EQ(c.code(), 200);
}

}  // namespace
