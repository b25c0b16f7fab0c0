// Static file serving: Range parsing, the MIME table, path checks, and serve_file over a socket pair
// on a real directory tree (symlinks, hidden files, index files, FIFOs).
#include "static/static_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "wire/wire.h"

namespace fs = std::filesystem;

namespace {

TEST(StaticRange, Cases) {
  // Both ends are inclusive: the last 100 bytes of 1000 are 900 to 999. Where ok is false, start
  // and end are fillers that the loop does not compare.
  struct {
    const char* request;
    int64_t size;
    bool ok;
    int64_t start, end;
  } cases[] = {
      {"Range: bytes=0-99\r\n", 1000, true, 0, 99},
      {"Range: bytes=-100\r\n", 1000, true, 900, 999},
      {"Range: bytes=500-\r\n", 1000, true, 500, 999},
      {"Range: bytes=2000-3000\r\n", 1000, false, 0, 0},
      {"Range: bytes=900-5000\r\n", 1000, true, 900, 999},
      {"Range: bytes=-5000\r\n", 1000, true, 0, 999},
      {"Range: BYTES=1-2\r\n", 1000, true, 1, 2},
      {"Range:bytes=3-4", 1000, true, 3, 4},                 // end of text right after the number
      {"Range: bytes=10-20,30-40\r\n", 1000, true, 10, 20},  // only the first range
      {"Range: bytes=10-,30-40\r\n", 1000, true, 10, 999},
      {"Range: bytes=5-3\r\n", 1000, false, 0, 0},
      {"Range: bytes=-0\r\n", 1000, false, 0, 0},
      {"Range: bytes=0-0\r\n", 0, false, 0, 0},  // empty file: nothing to satisfy
      {"Range: bytes=5\r\n", 1000, false, 0, 0},
      {"Range: bytes=5-x\r\n", 1000, false, 0, 0},
      {"Range: bytes=0-x\r\n", 1000, true, 0, 0},  // no digits read as 0
      {"Range: items=0-1\r\n", 1000, false, 0, 0},
      {"Range: bytes=\r\n", 1000, false, 0, 0},
      {"range: bytes=0-1\r\n", 1000, false, 0, 0},                // the header name is matched exactly
      {"Range: bytes=7\r\nX-Other: 1-2\r\n", 1000, false, 0, 0},  // no "-" on its own line
      {"Range: bytes=99999999999999999999999-\r\n", 1000, false, 0, 0},
      {"Range: bytes=-99999999999999999999999\r\n", 1000, true, 0, 999},
      {"Range: bytes=--5\r\n", 1000, false, 0, 0},
      {"", 1000, false, 0, 0},
      // Whole header lines only: other names that end in "Range:" are not the Range header.
      {"If-Range: \"1-2\"\r\nRange: bytes=3-4\r\n", 1000, true, 3, 4},
      {"X-Range: bytes=0-1\r\n", 1000, false, 0, 0},
      {"\r\nRange: bytes=0-1\r\n", 1000, false, 0, 0},  // after the blank line: a body
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Puts the row after a request line and a Host header. For rows that end their own line, the
    // closing CR LF forms the blank line that ends the head.
    std::string raw = std::string("GET /f HTTP/1.1\r\nHost: x\r\n") + c.request + "\r\n";
    // Starts from values that no row expects, so a parser that reports success without filling the
    // range is caught.
    ByteRange r{-1, -1};
    // An end past the file is cut to the last byte, so 900-5000 gives 900 to 999, but a start past
    // the file fails. The result therefore stays inside the file when the call succeeds.
    EXPECT_EQ(static_parse_range(raw, c.size, &r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

TEST(StaticMime, Lookup) {
  // The last extension decides, so x.tar.gz is gzip, and its case does not matter. A query string
  // is not removed: "css?v=2" is an unknown extension and gets the fallback type.
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a/style.css", "text/css; charset=utf-8"},
      {"/PHOTO.JPG", "image/jpeg"},
      {"/ARCHIVE.ZIP", "application/zip"},
      {"/x.woff2", "font/woff2"},
      {"/x.7z", "application/x-7z-compressed"},
      {"/x.tar.gz", "application/gzip"},
      {"/index.htm", "text/html; charset=utf-8"},
      {"/app.mjs", "application/javascript; charset=utf-8"},
      {"/x.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"/README", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/app.css?v=2", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(static_mime_type(c.path), c.type);
  }
  // These formats are compressed already; SVG and CSS are text and must not be reported as such.
  // The lookup ignores case here too.
  EXPECT_TRUE(static_type_precompressed("/a.PNG"));
  EXPECT_TRUE(static_type_precompressed("/a.mp4"));
  EXPECT_TRUE(static_type_precompressed("/a.woff"));
  EXPECT_FALSE(static_type_precompressed("/a.svg"));
  EXPECT_FALSE(static_type_precompressed("/a.css"));
  EXPECT_FALSE(static_type_precompressed("/README"));
}

TEST(StaticAcceptEncoding, Cases) {
  // The rows cover whole-token matching ("gzipper" is not gzip), weights of zero written as 0 or
  // 0.000, and "*", which stands for gzip unless gzip is named itself. This header's name is
  // matched in either case, while StaticRange expects a lower-case "range:" to be ignored.
  struct {
    const char* raw;
    bool want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: br, GZIP;q=1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nAccept-Encoding:gzip", true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: br\r\nX: gzip\r\n\r\n", false},
      {"GET / HTTP/1.1\r\naccept-encoding: gzip\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip; q=0.000, deflate\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: br, *\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=0, *\r\n\r\n", false},  // the named weight wins
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzipper\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Accept-Encoding: gzip\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nContent-Length: 21\r\n\r\nAccept-Encoding: gzip", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(static_accepts_gzip(c.raw), c.want);
  }
}

TEST(StaticPath, ChecksAndNormalisation) {
  // A null full means that the path must be accepted but its text is not compared. The forbidden
  // rows include a ".." inside a file name, as in "report..txt", so the check does not look at
  // whole path segments.
  struct {
    std::string path;
    PathCheck want;
    const char* full;
  } cases[] = {
      {"/a//b///c.txt", PathCheck::kOk, "/root/a/b/c.txt"},
      {"/", PathCheck::kOk, "/root/"},
      {"", PathCheck::kForbidden, ""},
      {"/../etc/passwd", PathCheck::kForbidden, ""},
      {"/a/report..txt", PathCheck::kForbidden, ""},
      {"//etc/passwd", PathCheck::kForbidden, ""},
      {"etc/passwd", PathCheck::kForbidden, ""},  // would be glued to the root's own name
      {std::string("/a\0b", 4), PathCheck::kForbidden, ""},
      {"/" + std::string(2046, 'a'), PathCheck::kOk, nullptr},
      {"/" + std::string(2047, 'a'), PathCheck::kTooLong, ""},
  };
  for (auto& c : cases) {
    // Cuts the trace to 40 characters, since two of the rows are about 2000 characters long.
    SCOPED_TRACE(c.path.substr(0, 40));
    char out[4096];
    // The request path has a limit of its own, below the 3072 passed here: 1 + 2046 = 2047
    // characters pass and 2048 are too long.
    EXPECT_EQ(static_build_path("/root", c.path, out, 3072), c.want);
    if (c.want == PathCheck::kOk && c.full) {
      EXPECT_STREQ(out, c.full);
    }
  }
  char out[4096];
  // The joined length is limited as well: 2000 for the root plus 1501 for the path is over 3072,
  // though the path alone would pass.
  EXPECT_EQ(static_build_path(std::string(2000, 'r'), "/" + std::string(1500, 'a'), out, 3072),
            PathCheck::kTooLong);
}

// Builds a fresh directory tree for each test and runs serve_file on one end of a socket pair.
// Tests change m_ to vary the rule's options and change the tree to vary the disk, then compare
// the raw answer text.
class StaticServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vk_static_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The served root is one level below the temporary directory, which leaves room for files that
    // are outside the root but still removed by TearDown.
    root_ = base_ / "public";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / ".git");
    write(root_ / "hello.txt", "hello world");
    write(root_ / "docs" / "index.htm", "<p>docs</p>");
    write(root_ / ".env", "SECRET=1");
    write(root_ / ".git" / "config", "[core]");
    write(base_ / "secret.txt", "outside");
    // Three links with different ends: a file outside the root, a file inside it, and a directory
    // above it. The last one tests a link in the middle of a path, as in /up/secret.txt.
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    fs::create_symlink(root_ / "hello.txt", root_ / "inside.txt");
    fs::create_symlink(base_, root_ / "up");
    // Opening a FIFO for reading normally blocks until a writer comes, and this one has none, so a
    // server that simply opened it would hang the test.
    mkfifo((root_ / "pipe").c_str(), 0600);
    m_ = StaticOptions{};  // a "file" rule's defaults
    snprintf(m_.disposition, sizeof m_.disposition, "inline");
    snprintf(m_.index, sizeof m_.index, "index.html,index.htm");
    m_.range = 1;
    m_.gzip = 1;
    // The options hold the root as text, so a test that replaces the directory on disk keeps the
    // same setting.
    snprintf(m_.root, sizeof m_.root, "%s", root_.c_str());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the link back to the
  // parent directory causes no loop.
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next request.
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // Runs one request and returns the complete answer, head and body. The extra header lines must
  // bring their own CR LF, because the blank line is added directly after them.
  std::string serve(const std::string& path, const std::string& extra_headers = "",
                    const char* method = "GET", const std::string& request_body = "") {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string got;
    // The answer is read on a second thread while serve_file writes. With a single thread, an
    // answer larger than the socket buffer would block the writer for good.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, n);
    });
    // The header block as the pipeline hands it on: the lines after the request line, then any body.
    std::string headers = "Host: t\r\n" + extra_headers + "\r\n" + request_body;

    serve_file(conn_at(sv[0]), path, method, m_, headers);
    // Closing the serving end gives the reader its end of file. It must come before the join, or
    // the reader would wait for more data and the join would never return.
    close(sv[0]);
    // The reader thread appends to got, so the string may be used only after the join.
    reader.join();
    close(sv[1]);
    return got;
  }

  // Rebuilds the expected tag from the file on disk: modification time and size in hex, inside
  // quotes. For the 11 bytes of hello.txt the part after the dash is b.
  std::string etag_of(const char* name) const {
    struct stat st;
    EXPECT_EQ(stat((root_ / name).c_str(), &st), 0);
    char etag[64];
    snprintf(etag, sizeof etag, "\"%lx-%lx\"", (unsigned long)st.st_mtime, (unsigned long)st.st_size);
    return etag;
  }

  static std::string status_line(const std::string& a) { return a.substr(0, a.find("\r\n")); }
  // Splits at the first blank line. An answer without one gives an empty text, the same as an
  // answer whose body is empty.
  static std::string body(const std::string& a) {
    size_t p = a.find("\r\n\r\n");
    return p == std::string::npos ? "" : a.substr(p + 4);
  }

  fs::path base_, root_;
  StaticOptions m_;
};

TEST_F(StaticServe, PathSafety) {
  // The refusals differ on purpose: hidden names give 403 even when nothing is there, while an
  // ordinary missing name gives 404. The query string is not cut off, so "/hello.txt?v=2" is
  // looked up as a file name.
  struct {
    const char* path;
    const char* status;
  } cases[] = {
      {"/hello.txt", "HTTP/1.1 200 OK"},
      {"/inside.txt", "HTTP/1.1 200 OK"},  // a symlink that stays inside the root is fine
      {"/escape.txt", "HTTP/1.1 403 Forbidden"},
      {"/up/secret.txt", "HTTP/1.1 403 Forbidden"},
      {"/../secret.txt", "HTTP/1.1 403 Forbidden"},
      {"//hello.txt", "HTTP/1.1 403 Forbidden"},
      {"/.env", "HTTP/1.1 403 Forbidden"},
      {"/.git/config", "HTTP/1.1 403 Forbidden"},   // hidden directories too
      {"/.git/missing", "HTTP/1.1 403 Forbidden"},  // whether or not the file exists
      {"/pipe", "HTTP/1.1 403 Forbidden"},
      {"/missing", "HTTP/1.1 404 Not Found"},
      {"/hello.txt?v=2", "HTTP/1.1 404 Not Found"},
      {"/empty/", "HTTP/1.1 403 Directory listing denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(status_line(serve(c.path)), c.status);
  }
  EXPECT_EQ(body(serve("/hello.txt")), "hello world");
  // The body is the fixed error text, so nothing of the file behind the link reaches the client.
  EXPECT_EQ(body(serve("/escape.txt")), "Forbidden\n");

  // One option opens hidden files and hidden directories alike.
  m_.allow_hidden = 1;
  EXPECT_EQ(body(serve("/.env")), "SECRET=1");
  EXPECT_EQ(status_line(serve("/.git/config")), "HTTP/1.1 200 OK");
  m_.directory_listing = 1;
  // With listing allowed the status changes from 403 to 501; a directory without an index file
  // gets no listing either way.
  EXPECT_EQ(status_line(serve("/empty")), "HTTP/1.1 501 Directory listing not implemented");
  m_.root[0] = '\0';
  // An empty root is answered with an error for a file that was served a moment ago, so no earlier
  // root is used in its place.
  EXPECT_EQ(status_line(serve("/hello.txt")), "HTTP/1.1 500 file_root not configured");
}

// The root stays open between requests: a root replaced or removed on disk must still be followed.
TEST_F(StaticServe, ReplacedOrRemovedRootIsFollowed) {
  // This first request makes the server open the original root, which the later steps then pull
  // away.
  EXPECT_EQ(body(serve("/hello.txt")), "hello world");
  // A rename keeps the directory alive, so a descriptor opened earlier would still find the old
  // hello.txt in it.
  fs::rename(root_, base_ / "old");
  fs::create_directories(root_);
  write(root_ / "fresh.txt", "fresh");
  write(root_ / "hello.txt", "new hello");
  // A name only the new root has is found at once, and from then on the new root serves.
  EXPECT_EQ(body(serve("/fresh.txt")), "fresh");
  // The order of these two requests matters: the old directory has a hello.txt too, so asking for
  // it before fresh.txt would not prove that the new root is in use.
  EXPECT_EQ(body(serve("/hello.txt")), "new hello");
  fs::remove_all(root_);
  // With no directory at the path the answer is a plain 404, and the next steps show that this
  // state does not stick once the root is back.
  EXPECT_EQ(status_line(serve("/hello.txt")), "HTTP/1.1 404 Not Found");
  fs::create_directories(root_);
  write(root_ / "hello.txt", "back");
  EXPECT_EQ(body(serve("/hello.txt")), "back");
}

TEST_F(StaticServe, IndexFilesAndTheirType) {
  // docs has no index.html, so the second name of the default list is the one found.
  std::string a = serve("/docs/");
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  // The type comes from the index file that was found; the requested path "/docs/" has no
  // extension to go by.
  EXPECT_NE(a.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(body(a), "<p>docs</p>");
  // Without the final slash the index file is served directly, with no redirect.
  EXPECT_EQ(body(serve("/docs")), "<p>docs</p>");

  snprintf(m_.index, sizeof m_.index, "missing.html, index.htm");
  // A missing first name is passed over, and the space after the comma is not taken as part of the
  // second name.
  EXPECT_EQ(body(serve("/docs/")), "<p>docs</p>");
  m_.index[0] = '\0';
  EXPECT_EQ(status_line(serve("/docs/")), "HTTP/1.1 403 Directory listing denied");
  // An index name cannot lead out of the root either.
  snprintf(m_.index, sizeof m_.index, "../../secret.txt");
  // From docs, "../../secret.txt" leads to a file that really exists in the temporary directory,
  // so the 403 comes from the path check and not from a missing file.
  EXPECT_EQ(status_line(serve("/docs/")), "HTTP/1.1 403 Directory listing denied");
}

TEST_F(StaticServe, HeadSendsHeadersOnly) {
  std::string a = serve("/hello.txt", "", "HEAD");
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  // The length is that of the body a GET would carry, although none follows.
  EXPECT_NE(a.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_EQ(body(a), "");
}

TEST_F(StaticServe, HeaderOrder) {
  struct stat st;
  ASSERT_EQ(stat((root_ / "hello.txt").c_str(), &st), 0);
  char etag[64];
  snprintf(etag, sizeof etag, "\"%lx-%lx\"", (unsigned long)st.st_mtime, (unsigned long)st.st_size);
  char date[64];
  struct tm tm;
  // The expected date is made from the file's own time in UTC, so the comparison depends neither
  // on the clock nor on the time zone.
  gmtime_r(&st.st_mtime, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The rule's ttl of 60 is what puts "max-age=60" into both answers below.
  m_.ttl = 60;
  std::string a = serve("/hello.txt");
  std::string want =
      std::string(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
          "Accept-Ranges: bytes\r\nLast-Modified: ") +
      date + "\r\nETag: " + etag +
      "\r\nCache-Control: public, max-age=60\r\nContent-Disposition: inline\r\nConnection: close\r\n"
      "X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n\r\nhello world";
  // Compares the whole answer, so a header that is added, removed or moved fails here.
  EXPECT_EQ(a, want);

  // A 304 puts the ETag before Last-Modified, the reverse of the 200 answer, and carries no type,
  // length or body.
  std::string nm = serve("/hello.txt", std::string("If-None-Match: ") + etag + "\r\n");
  EXPECT_EQ(nm, std::string("HTTP/1.1 304 Not Modified\r\nETag: ") + etag + "\r\nLast-Modified: " + date +
                    "\r\nCache-Control: public, max-age=60\r\nConnection: close\r\nX-Powered-By: Velkora\r\n"
                    "X-Velkora-Version: 3.0.0\r\n\r\n");
}

// Only If-None-Match decides a 304, by weak comparison of each listed tag with the current one.
TEST_F(StaticServe, ConditionalAnswersComeFromIfNoneMatch) {
  const std::string etag = etag_of("hello.txt");
  // The tag without its quotes, used to build a longer tag that contains it. A plain text search
  // would take that for a match.
  const std::string bare = etag.substr(1, etag.size() - 2);
  struct {
    std::string line;
    int want;
  } cases[] = {
      {"If-None-Match: " + etag, 304},
      {"if-none-match: W/" + etag, 304},
      {"If-None-Match: \"other\", " + etag + " ", 304},
      {"If-None-Match: *", 304},
      {"If-None-Match: \"other\"", 200},
      {"If-None-Match: \"x" + bare + "\"", 200},  // the tag inside another one
      {"X-Previous-ETag: " + etag, 200},
      {"Cookie: seen=" + etag, 200},
      {"If-Match: " + etag, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string got = serve("/hello.txt", c.line + "\r\n");
    // The first 12 characters are the protocol and the status number, such as "HTTP/1.1 304", so
    // the reason text is left out.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want));
  }
}

// Range, Accept-Encoding and the ETag act from the request's head; the same lines in a body change
// nothing, byte for byte.
TEST_F(StaticServe, HeaderLinesInTheBodyAreNotRead) {
  // The server picks this neighbour when gzip is accepted, so the Accept-Encoding line has a
  // visible effect on the answer.
  write(root_ / "hello.txt.gz", "packed");  // what a gzip-accepting client gets
  const std::string plain = serve("/hello.txt");
  ASSERT_EQ(body(plain), "hello world");
  for (const std::string& line :
       {std::string("Range: bytes=0-1\r\n"), std::string("Accept-Encoding: gzip\r\n"),
        "If-None-Match: " + etag_of("hello.txt") + "\r\n"}) {
    SCOPED_TRACE(line);
    // First shows that the line changes the answer when it is in the head. Without this, the
    // equality check that follows would pass even for a line the server ignores everywhere.
    EXPECT_NE(serve("/hello.txt", line), plain);
    // The same text now comes after the blank line, with a matching Content-Length, and must leave
    // the answer as it was.
    EXPECT_EQ(serve("/hello.txt", "Content-Length: " + std::to_string(line.size()) + "\r\n", "GET", line),
              plain);
  }
}

TEST_F(StaticServe, ClientLeavingMidBodyDoesNotKillTheProcess) {
  // 8 MiB is meant to be far more than the socket buffers hold, so the server is still writing
  // when the client closes.
  write(root_ / "big.bin", std::string(8 << 20, 'b'));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread reader([&] {
    char buf[256];
    // Reads at most 256 bytes once and then closes, which makes the server's later writes fail
    // with a broken pipe.
    ssize_t n = read(sv[1], buf, sizeof buf);  // the head arrives, then the client goes away
    EXPECT_GT(n, 0);
    close(sv[1]);
  });
  // Runs on the test's own thread and must return by itself once the peer is gone; the reader is
  // joined only after that.
  serve_file(conn_at(sv[0]), "/big.bin", "GET", m_, "\r\n");  // SIGPIPE here would end the test binary
  reader.join();
  close(sv[0]);
  SUCCEED();
}

}  // namespace
