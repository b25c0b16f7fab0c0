// Export/import, snapshot files and the bulk loaders, each on its own engine instance (own segment
// keys, own persistence directory).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "common/c_ptr.h"
#include "fulltext/fulltext.h"
#include "fulltext/loaders.h"
#include "fulltext/persistence.h"
#include "fulltext/snapshot_format.h"

namespace {

namespace fs = std::filesystem;

// Keys of this process's segments: parallel test processes never share one.
int test_key(int n) {
  // The pid's low 20 bits land in bits 3 to 22, so n must stay within 0..7 or it would run into
  // them. With pid 1000 and n 1 the key is 0x5B001F41.
  return 0x5B000000 | ((getpid() & 0xFFFFF) << 3) | n;
}

// Four bytes in host order. The literal bytes expected further down, such as "SREP\1\0\0\0", hold
// on a little-endian machine.
std::string u32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// One export record: id, text length, then the bytes without a terminator. The length comes from
// size(), so a text with NUL bytes inside stays whole. record(1, "first doc") is 4 + 4 + 9 = 17
// bytes.
std::string record(uint32_t id, std::string_view text) {
  return u32(id) + u32(static_cast<uint32_t>(text.size())) + std::string(text);
}

// The documents of an index as (doc_id, text) in position order, read through the export.
std::vector<std::pair<uint32_t, std::string>> docs_of(FullText& ft, std::string_view index) {
  std::string data;
  std::vector<std::pair<uint32_t, std::string>> out;
  // A failed export and an index without documents both come back as an empty vector; a test that
  // must tell them apart has to check the export's result itself.
  if (ft_export_index(ft, index, &data) != 0) return out;
  uint32_t count;
  std::memcpy(&count, data.data(), 4);
  size_t at = 4;
  for (uint32_t k = 0; k < count; ++k) {
    // Copied with memcpy because a record starts wherever the previous text ended, so its two
    // numbers need not be aligned.
    uint32_t id, len;
    std::memcpy(&id, data.data() + at, 4);
    std::memcpy(&len, data.data() + at + 4, 4);
    out.emplace_back(id, data.substr(at + 8, len));
    at += 8 + len;
  }
  // The walk must end exactly at the end of the export: leftover bytes mean that the count or a
  // length disagrees with the data.
  EXPECT_EQ(at, data.size());
  return out;
}

// gtest builds a new fixture object for each test, so ft and dir are never carried from one test
// to the next. SetUp uses ASSERT: if the engine cannot start, the test body is skipped, while
// TearDown still removes the directory.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for a few indexes of the default 64 MB that a load or an import creates.
    ASSERT_EQ(ft.registry_init(256ull << 20), 0);
    ASSERT_EQ(ft.base_init(256), 0);
    // Pid and test name together keep tests that run in parallel processes out of each other's
    // directory.
    dir = fs::temp_directory_path() / ("vk-persist-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a directory under the same pid and test name; remove_all also
    // accepts a path that does not exist.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the path is returned. The name may hold a subdirectory, but that must exist already:
  // "snapshots/..." works only after Persistence::init.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Reads raw bytes, whitespace included. A file that cannot be opened gives an empty string, not
  // a failure.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FullText ft{test_key(1), test_key(2)};
  fs::path dir;
};

TEST(DetectFormat, ClassifiesByTheFirstBytes) {
  // What follows the first complete top-level object decides: another "{" directly means minified,
  // a line end and then "{" means JSON lines. A "}" that closes a nested object does not count as
  // the boundary.
  struct {
    const char* head;
    int want;
  } cases[] = {
      {"", kFtUnknown},
      {" \t\r\n", kFtUnknown},
      {"  [ {\"a\":1} ]", kFtArray},
      {"\n[", kFtArray},
      {"{\"a\":1}{\"a\":2}", kFtMinifiedJsonl},
      {"{\"a\":1}\n{\"a\":2}", kFtJsonl},
      {"{\"a\":1}\r\n{\"a\":2}", kFtJsonl},          // CR LF lines are JSON lines too
      {"{\"a\":1}\n{\"b\":{}}{\"c\":3}", kFtJsonl},  // the first boundary decides
      {"{\"a\":{\"b\":1}}{\"c\":2}\n{", kFtMinifiedJsonl},
      {"{\"a\":1}\n\n{\"a\":2}", kFtUnknown},  // a blank line between objects: not recognised
      {"{\"a\":1} {\"a\":2}", kFtUnknown},
      {"{\"data\":[{\"a\":1}]}", kFtUnknown},  // an object root: the array loader decides
      {"{\"a\":1}\r", kFtUnknown},             // cut inside the boundary
      {"x", kFtUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(ft_detect_format_bytes(c.head, std::strlen(c.head)), c.want);
  }
}

TEST(DetectFormat, ReadsOnlyTheFirst4096BytesOfAFile) {
  std::string p = (fs::temp_directory_path() / ("vk-detect-" + std::to_string(getpid()))).string();
  // The spaces fill bytes 0 to 4093, "{}" takes 4094 and 4095, and the second "{" is byte 4096,
  // the first one outside the window. The detector therefore sees a single object and no boundary.
  std::ofstream(p, std::ios::binary) << std::string(4094, ' ') + "{}{}";  // "}{" past byte 4096
  EXPECT_EQ(ft_detect_format(p.c_str()), kFtUnknown);
  // Two spaces fewer: all of "{}{}" ends at byte 4095 and the boundary is visible. Opening the
  // stream again truncates the file, so nothing of the previous content remains.
  std::ofstream(p, std::ios::binary) << std::string(4092, ' ') + "{}{}";
  EXPECT_EQ(ft_detect_format(p.c_str()), kFtMinifiedJsonl);
  std::ofstream(p, std::ios::binary) << "";
  EXPECT_EQ(ft_detect_format(p.c_str()), kFtUnknown);
  fs::remove(p);
  EXPECT_EQ(ft_detect_format(p.c_str()), kFtUnknown);  // missing
  EXPECT_EQ(ft_detect_format("/"), kFtUnknown);        // a directory cannot be read
}

TEST(DocumentText, JoinsTopLevelStringMembersInOrder) {
  // Each string member contributes its value plus one space, which is why an empty string still
  // yields " ". Numbers, booleans, nulls and nested values add nothing, not even the space.
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"id":42,"title":"Dune","year":1965,"author":"Herbert"})", "Dune Herbert "},
      {R"({"a":"x","nested":{"b":"y"},"list":["z"],"n":null,"t":true})", "x "},
      {R"({"a":""})", " "},
      {R"({})", ""},
      {R"(["a","b"])", ""},  // not an object: no text
      {R"("text")", ""},
  };
  char buf[256];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    JsonPtr v(json_tokener_parse(c.json));
    size_t n = ft_document_text(v.get(), buf, sizeof buf);
    // The text is taken by the returned length, so the check does not depend on a terminator in
    // buf.
    EXPECT_EQ(std::string(buf, n), c.want);
  }
  // A value that no longer fits is left out; a later one that fits still goes in.
  JsonPtr v(json_tokener_parse(R"({"a":"12345","b":"1234567890","c":"x"})"));
  // "12345 " uses 6 of the 10 bytes and leaves 4. "1234567890 " would need 11 and is dropped whole
  // rather than cut; "x " needs 2 and fits, which makes 8 bytes.
  char small[10];
  size_t n = ft_document_text(v.get(), small, sizeof small);
  EXPECT_EQ(std::string(small, n), "12345 x ");
}

TEST(LineValues, SplitsObjectsThatFollowOneAnother) {
  struct {
    std::string line;
    int values;
    std::string texts;  // the text of each value, "|" after each
  } cases[] = {
      {R"({"t":"a"})", 1, "a |"},
      {R"({"t":"a"}{"t":"b"}{"t":"c"})", 3, "a |b |c |"},
      {R"(  {"t":"a"}   {"t":"b"}  )", 2, "a |b |"},
      {R"({"t":"a"} 7 null {"t":"b"})", 4, "a |||b |"},  // non-objects count, without text
      {R"({"t":"a"}{"t":)", 1, "a |"},                   // a cut object ends the line
      {R"({"t":"a"} garbage {"t":"b"})", 1, "a |"},
      {"12", 1, "|"},  // a trailing number ends at the line end
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string texts;
    char buf[64];
    // The callback runs once per value, in line order, and the return value is the number of
    // calls. json-c represents a JSON null as a null pointer, so the callback and ft_document_text
    // must accept one.
    int got = ft_parse_line_values(c.line.c_str(), c.line.size(), [&](json_object* v) {
      // The bar is added even when there is no text, so a non-object shows up as a bare "|" and
      // the number of bars equals the number of values.
      texts += std::string(buf, ft_document_text(v, buf, sizeof buf)) + "|";
    });
    EXPECT_EQ(got, c.values);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST_F(Engine, ExportImportRoundTripKeepsIdsTextsAndOrder) {
  ASSERT_EQ(ft.index_create("src", "en", 4), 0);
  // The array keeps the NUL in the middle, and sizeof minus 1 drops only the closing terminator.
  // Building the string from the pointer alone would stop at the inner NUL.
  static const char kBinary[] = "bytes \xff\xfe with a NUL \0 inside";
  std::string binary(kBinary, sizeof kBinary - 1);
  // Ids are labels, not keys: 7 occurs twice and both records must survive, in the order they were
  // added. 0 and 4294967295 are the two ends of the 32-bit range.
  std::vector<std::pair<uint32_t, std::string>> want = {{7, "[Books] Dune, 1965"},
                                                        {0, "zero id"},
                                                        {4294967295u, "largest id"},
                                                        {7, "second record of 7"},
                                                        {12, binary}};
  for (auto& [id, text] : want) ASSERT_EQ(ft.add("src", id, text), 0);
  std::string data;
  ASSERT_EQ(ft_export_index(ft, "src", &data), 0);
  std::string expect = u32(5);
  for (auto& [id, text] : want) expect += record(id, text);
  EXPECT_EQ(data, expect);

  ASSERT_EQ(ft_import_index(ft, "dst", data.data(), data.size()), 0);  // created on first add
  EXPECT_EQ(docs_of(ft, "dst"), want);
  std::string again;
  ASSERT_EQ(ft_export_index(ft, "dst", &again), 0);
  EXPECT_EQ(again, data);
  // The imported documents are searchable: analysed again by the target index.
  FtSearchResult r = ft.search("dst", "dune");
  EXPECT_NE(r.text.find("\"id\":7"), std::string_view::npos) << r.text;

  ASSERT_EQ(ft.index_create("empty", "en", 1), 0);
  // data still holds the earlier export here, so the check below also proves that an export
  // replaces the string instead of appending. An empty index exports successfully as a bare zero
  // count, unlike a missing one.
  ASSERT_EQ(ft_export_index(ft, "empty", &data), 0);
  EXPECT_EQ(data, u32(0));
  EXPECT_EQ(ft_export_index(ft, "missing", &data), -1);
}

TEST_F(Engine, MalformedImportsStopAtTheFirstBadRecord) {
  // The count promises three records but only two follow, so the import adds both and then fails
  // on the third.
  std::string two = u32(3) + record(1, "first doc") + record(2, "second doc");
  // rc and docs are independent: records read before the bad one stay in the index, there is no
  // rollback. In the wrapping case the text starts at byte 12 of 20; 12 + 0xFFFFFFFF in 32 bits
  // would be 11 and seem to fit, so the bounds check must not be done in 32-bit sums.
  struct {
    const char* what;
    std::string bytes;
    int rc;
    size_t docs;
  } cases[] = {
      {"empty", "", -1, 0},
      {"three bytes", std::string("\1\0\0", 3), -1, 0},
      {"zero count", u32(0), 0, 0},
      {"zero count, extra bytes", u32(0) + "junk", 0, 0},
      {"count without a record", u32(1) + "1234567", -1, 0},
      {"text past the end", u32(1) + u32(1) + u32(100) + "short", -1, 0},
      {"text length that wraps 32 bits", u32(1) + u32(1) + u32(0xFFFFFFFFu) + "abcdefgh", -1, 0},
      {"record head cut after good records", two + "1234567", -1, 2},
      {"count larger than the records", two, -1, 2},
      {"exact", u32(2) + record(1, "first doc") + record(2, "second doc"), 0, 2},
      {"empty text is skipped", u32(2) + record(1, "") + record(2, "kept"), 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh index for each row, so doc_count shows what this import alone added.
    std::string index = "imp" + std::to_string(n++);
    ASSERT_EQ(ft.index_create(index, "en", 1), 0);
    EXPECT_EQ(ft_import_index(ft, index, c.bytes.data(), c.bytes.size()), c.rc);
    EXPECT_EQ(ft.doc_count(index), c.docs);
  }
}

TEST_F(Engine, SnapshotHeaderReader) {
  namespace sf = snapshot_format;
  // doc_count is 3 and data_length 10. The header takes 24 bytes, so the smallest complete file
  // has 34; one of 33 bytes already ends before its data does.
  sf::Header h{sf::kMagic, 1, 3, 1700000000, 10};
  std::string good(reinterpret_cast<const char*>(&h), sizeof h);
  EXPECT_EQ(good.substr(0, 4), "SREP");
  // The file size is passed apart from the head, so the rows can describe files of any size
  // without data bytes. The magic is judged before the length: four wrong bytes give kBadMagic,
  // while three bytes of the right one give kShortHeader.
  struct {
    const char* what;
    std::string head;
    uint64_t file_size;
    SnapshotRead want;
  } cases[] = {
      {"ok", good, 34, SnapshotRead::kOk},
      {"bytes after the data are ignored", good, 1000, SnapshotRead::kOk},
      {"data past the end", good, 33, SnapshotRead::kDataPastEnd},
      {"header only", good, 24, SnapshotRead::kDataPastEnd},
      {"short header", good.substr(0, 23), 23, SnapshotRead::kShortHeader},
      {"three bytes", "SRE", 3, SnapshotRead::kShortHeader},
      {"empty", "", 0, SnapshotRead::kShortHeader},
      {"wrong magic", "XXXX" + good.substr(4), 34, SnapshotRead::kBadMagic},
      {"wrong magic, short", "XXXX", 4, SnapshotRead::kBadMagic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotHeaderView v;
    EXPECT_EQ(snapshot_parse_header(c.head.data(), c.head.size(), c.file_size, &v), c.want);
    if (c.want == SnapshotRead::kOk) {
      EXPECT_EQ(v.doc_count, 3u);
      EXPECT_EQ(v.saved_at, 1700000000);
      EXPECT_EQ(v.data_length, 10u);
    }
  }
  SnapshotHeaderView v;
  // Even on kBadMagic the view carries the magic that was found. 'X' 'Y' 'Z' 'W' are 58 59 5A 57,
  // read as a little-endian number.
  snapshot_parse_header("XYZW", 4, 4, &v);
  EXPECT_EQ(v.magic, 0x575A5958u);  // reported as read
}

// The name becomes a file name with ".bin" added: 250 bytes give 254, within the 255 that common
// Linux file systems allow. Only "." and ".." are special as components, so "..." is an ordinary
// name.
TEST(SnapshotNames, OnePathComponentUpTo250Bytes) {
  EXPECT_TRUE(snapshot_name_ok("nightly"));
  EXPECT_TRUE(snapshot_name_ok("a.bin"));
  EXPECT_TRUE(snapshot_name_ok("..."));
  EXPECT_TRUE(snapshot_name_ok(std::string(250, 'n').c_str()));
  for (const char* bad : {"", ".", "..", "a/b", "/etc", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(snapshot_name_ok(bad));
  }
  EXPECT_FALSE(snapshot_name_ok(std::string(251, 'n').c_str()));
  EXPECT_FALSE(snapshot_name_ok(nullptr));
}

TEST_F(Engine, SaveAndLoadSnapshots) {
  Persistence p(ft);
  // Until init succeeds, save fails and list answers with an error inside otherwise valid JSON.
  EXPECT_EQ(p.save("x"), -1);  // not enabled
  EXPECT_EQ(p.list(), "{\"snapshots\":[],\"error\":\"persistence not enabled\"}");
  ASSERT_EQ(p.init(dir.c_str()), 0);
  for (const char* sub : {"snapshots", "indexes", "data", "aof"})
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;

  // Without an index "auto" the file is the bare header.
  ASSERT_EQ(p.save("empty"), 0);
  std::string bytes = read(dir / "snapshots" / "empty.bin");
  ASSERT_EQ(bytes.size(), 24u);
  // The explicit length 8 is needed because the literal contains NUL bytes.
  EXPECT_EQ(bytes.substr(0, 8), std::string("SREP\1\0\0\0", 8));
  EXPECT_EQ(bytes.substr(20), u32(0));

  // Two indexes take part in one save: the data comes from "auto" whatever the snapshot is called,
  // while doc_count in the header comes from the index that shares the snapshot's name.
  ASSERT_EQ(ft.index_create("auto", "en", 4), 0);
  ASSERT_EQ(ft.index_create("nightly", "en", 1), 0);
  ASSERT_EQ(ft.add("auto", 1, "alpha beta"), 0);
  ASSERT_EQ(ft.add("auto", 2, "gamma"), 0);
  ASSERT_EQ(ft.add("nightly", 9, "one document"), 0);
  ASSERT_EQ(p.save("nightly"), 0);
  bytes = read(dir / "snapshots" / "nightly.bin");
  // 4 + (8 + 10) + (8 + 5) = 35 bytes of data, which the header must report at offset 20.
  std::string data = u32(2) + record(1, "alpha beta") + record(2, "gamma");
  EXPECT_EQ(bytes.substr(8, 4), u32(1));  // doc_count of the index named like the snapshot
  EXPECT_EQ(bytes.substr(20, 4), u32(static_cast<uint32_t>(data.size())));
  EXPECT_EQ(bytes.substr(24), data);

  // Loading adds the documents to "auto" again.
  ASSERT_EQ(p.load("nightly"), 0);
  EXPECT_EQ(ft.doc_count("auto"), 4u);
  // A data length of zero counts as a successful load that adds nothing, although ft_import_index
  // refuses an empty buffer.
  ASSERT_EQ(p.load("empty"), 0);
  EXPECT_EQ(ft.doc_count("auto"), 4u);
  EXPECT_EQ(p.load("missing"), -1);
  for (const char* bad : {"", ".", "..", "../nightly", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(p.save(bad), -1);
    EXPECT_EQ(p.load(bad), -1);
  }
  // Only the .bin files are listed, names escaped; no temporary file is left.
  ASSERT_EQ(p.save("q\"uote"), 0);
  write("snapshots/notes.txt", "x");
  std::string list = p.list();
  EXPECT_NE(list.find("{\"name\":\"q\\\"uote.bin\",\"size\":"), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"nightly.bin\""), std::string::npos);
  EXPECT_EQ(list.find("notes.txt"), std::string::npos);
  int files = 0;
  // Counts names that start with a dot; a save must leave none of them in the directory.
  for (auto& e : fs::directory_iterator(dir / "snapshots")) files += e.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0);
}

TEST_F(Engine, BadSnapshotFilesAreRefused) {
  Persistence p(ft);
  ASSERT_EQ(p.init(dir.c_str()), 0);
  namespace sf = snapshot_format;
  sf::Header h{sf::kMagic, 1, 2, 1700000000, 0};
  // The declared length is set apart from the real data, so a header can claim more than the file
  // holds. The lambda changes the shared h, and each call copies it into its own string.
  auto file = [&](uint32_t data_length, const std::string& data) {
    h.data_length = data_length;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + data;
  };
  // 4 + (8 + 13) + (8 + 6) = 39 bytes. Cutting 3 off leaves the second text with 3 of its 6 bytes,
  // so "badrecord" passes the header check, adds the first document and fails on the second.
  std::string good = u32(2) + record(5, "kept document") + record(6, "second");
  // The order of the rows matters, since all of them load into the same "auto": 1 document from
  // "badrecord" plus 2 from "good" makes 3. For "huge", 24 + 0xFFFFFFFF in 32 bits would be 23 and
  // look shorter than the file, so the size check needs a wider sum.
  struct {
    const char* name;
    std::string bytes;
    int rc;
    uint32_t docs_after;  // documents in "auto" afterwards (cumulative)
  } cases[] = {
      {"magic", "JUNKJUNKJUNKJUNKJUNKJUNKJUNK", -1, 0},
      {"short", file(0, "").substr(0, 20), -1, 0},
      {"past", file(1000, good), -1, 0},
      {"huge", file(0xFFFFFFFFu, good), -1, 0},
      {"badrecord", file(static_cast<uint32_t>(good.size() - 3), good.substr(0, good.size() - 3)), -1, 1},
      {"good", file(static_cast<uint32_t>(good.size()), good + "trailing"), 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(std::string("snapshots/") + c.name + ".bin", c.bytes);
    EXPECT_EQ(p.load(c.name), c.rc);
    EXPECT_EQ(ft.doc_count("auto"), c.docs_after);
  }
}

TEST_F(Engine, AFailedSaveLeavesTheOldSnapshot) {
  Persistence p(ft);
  ASSERT_EQ(p.init(dir.c_str()), 0);
  ASSERT_EQ(ft.index_create("auto", "en", 4), 0);
  ASSERT_EQ(ft.add("auto", 1, "first"), 0);
  ASSERT_EQ(p.save("keep"), 0);
  std::string before = read(dir / "snapshots" / "keep.bin");
  // With this text the next snapshot is far larger than the 4096 bytes allowed below, so the write
  // cannot complete.
  ASSERT_EQ(ft.add("auto", 2, std::string(64 * 1024, 'x')), 0);

  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns an
  // error that save can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again, so
  // lowering that too would make the restore fail.
  struct rlimit small = {4096, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are restored: both apply
  // to the whole process and would otherwise affect later writes, the test's own output included.
  int rc = p.save("keep");
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(rc, -1);
  EXPECT_EQ(read(dir / "snapshots" / "keep.bin"), before);
  for (auto& e : fs::directory_iterator(dir / "snapshots"))
    EXPECT_EQ(e.path().filename(), "keep.bin") << "left behind: " << e.path();
}

TEST_F(Engine, LoadersGiveIdsByPosition) {
  Persistence p(ft);
  FtLoader loader(ft, p);
  // Ids are 1-based positions in the array. The null, the 5 and the object without a string member
  // add no document but still use up 2, 4 and 5, so "six" gets id 6.
  std::string arr = write("arr.json", R"([{"t":"one"}, null, {"t":"three","n":3}, 5, {"x":1}, {"t":"six"}])");
  // The refused load must not mark "arr" as loaded, because the first row of the table loads the
  // same index for real.
  EXPECT_EQ(loader.load_json("arr", arr.c_str()), -1);  // persistence not enabled
  ASSERT_EQ(p.init(dir.c_str()), 0);
  // "data" wins over "items" when it holds an array; otherwise the next known key is tried. In
  // JSON lines, the bad line and the blank one take no id while [1] takes 3, so the last line gets
  // 4. In minified files numbering runs on across lines: "d" is 4, the textless object 5, "f" 6.
  struct {
    const char* index;
    std::string file;
    int rc;
    std::vector<std::pair<uint32_t, std::string>> docs;
  } cases[] = {
      {"arr", arr, 0, {{1, "one "}, {3, "three "}, {6, "six "}}},
      {"data", write("data.json", R"({"data":[{"t":"a"}],"items":[{"t":"b"}]})"), 0, {{1, "a "}}},
      {"items",
       write("items.json", R"({"data":5,"items":[{"t":"b"},{"t":"c"}]})"),
       0,
       {{1, "b "}, {2, "c "}}},
      {"documents", write("docs.json", R"({"documents":[{"t":"d"}]})"), 0, {{1, "d "}}},
      {"noarray", write("noarray.json", R"({"rows":[{"t":"r"}]})"), -1, {}},
      {"broken", write("broken.json", R"([{"t":"a"},)"), -1, {}},
      {"jsonl",
       write("l.jsonl", "{\"t\":\"a\"}\n{bad line}\n\n{\"t\":\"c\"}\n[1]\n{\"t\":\"e\"}"),
       -1,  // the bad line is not loaded: the load says so
       {{1, "a "}, {2, "c "}, {4, "e "}}},
      {"crlf", write("crlf.jsonl", "{\"t\":\"a\"}\r\n{\"t\":\"b\"}\r\n"), 0, {{1, "a "}, {2, "b "}}},
      {"minified",
       write("min.jsonl", "{\"t\":\"a\"}{\"t\":\"b\"}{\"t\":\"c\"}\n{\"t\":\"d\"}{\"x\":0}{\"t\":\"f\"}"),
       0,
       {{1, "a "}, {2, "b "}, {3, "c "}, {4, "d "}, {6, "f "}}},
      {"missing", (dir / "nope.json").string(), -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_EQ(ft.index_create(c.index, "en", 1), 0);
    EXPECT_EQ(loader.load_json(c.index, c.file.c_str()), c.rc);
    EXPECT_EQ(docs_of(ft, c.index), c.docs);
  }
  // A second load of a loaded index does nothing until the table is reset; an index that already
  // has documents is skipped.
  EXPECT_EQ(loader.load_json("arr", arr.c_str()), 0);
  EXPECT_EQ(ft.doc_count("arr"), 3u);
  // After the reset the table no longer stops the load; the documents already in the index do.
  // Both paths return 0, so a skipped load looks like a successful one.
  loader.loaded_reset();
  EXPECT_EQ(loader.load_json("arr", arr.c_str()), 0);
  EXPECT_EQ(ft.doc_count("arr"), 3u);
}

}  // namespace

namespace {

// Saves, loads, lists, clears and file loads from several threads while documents are added: no
// save is torn and no lock is taken out of order (run under ThreadSanitizer by scripts/test).
TEST_F(Engine, PersistenceConcurrencySavesLoadsAndAddsInterleave) {
  Persistence p(ft);
  FtLoader loader(ft, p);
  ASSERT_EQ(p.init(dir.c_str()), 0);
  ASSERT_EQ(ft.index_create("auto", "en", 16), 0);
  ASSERT_EQ(ft.add("auto", 1, "seed document"), 0);
  // Saved once up front, so "s" is there before any thread loads or lists it.
  ASSERT_EQ(p.save("s"), 0);
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "{\"t\":\"line " + std::to_string(i) + "\"}\n";
  std::vector<std::string> files;
  for (int t = 0; t < 4; ++t) {
    files.push_back(write("f" + std::to_string(t) + ".jsonl", lines));
    // One index per file and thread, so each loader must end with exactly its 200 lines, whatever
    // happens to "auto".
    ASSERT_EQ(ft.index_create("file" + std::to_string(t), "en", 1), 0);
  }

  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> loads_ok{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        ft.add("auto", 1000 + t, "added while saving");
        // ADD_FAILURE records the failure and lets the thread go on; a fatal ASSERT would return
        // from the lambda and skip its remaining rounds.
        if (p.save("s") != 0) ADD_FAILURE() << "save";
        if (p.load("s") == 0) loads_ok.fetch_add(1);
        if (p.list().find("\"name\":\"s.bin\"") == std::string::npos) ADD_FAILURE() << "list";
        // Each load adds the whole snapshot to "auto", so the index roughly doubles per round. One
        // thread alone, going from n to 2(n + 1) from the seed document, would pass three million
        // documents in 20 rounds; clearing every fourth round keeps it small.
        if (r % 4 == 3) ft.clear("auto");  // keeps the repeated loads from filling the index
      }
      std::string index = "file" + std::to_string(t);
      if (loader.load_json(index.c_str(), files[t].c_str()) != 0) ADD_FAILURE() << "load_json";
    });
  }
  for (auto& th : threads) th.join();
  // All 80 loads must succeed: a load that met a half-written snapshot would fail and be missing
  // from the count.
  EXPECT_EQ(loads_ok.load(), 4 * kRounds);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ft.doc_count("file" + std::to_string(t)), 200u);
  // A snapshot taken now holds exactly what "auto" holds.
  uint32_t count = ft.doc_count("auto");
  ASSERT_EQ(p.save("s"), 0);
  // Load adds to the index rather than replacing it; without the clear the count would be doubled.
  ASSERT_EQ(ft.clear("auto"), 0);
  ASSERT_EQ(p.load("s"), 0);
  EXPECT_EQ(ft.doc_count("auto"), count);
  EXPECT_TRUE(ft.sanity_check("auto"));
}

}  // namespace
