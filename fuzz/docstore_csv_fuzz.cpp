// libFuzzer target for the CSV reader: any bytes, with any separator, must split into records whose
// fields lie inside the record, at most 64 kept, never a record above the size cap; the same bytes
// loaded into a store must leave it sound (chains, counts, membership) and its texts valid JSON.
#include <json-c/json.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/c_ptr.h"
#include "docstore/csv_reader.h"
#include "docstore/store.h"
// Compiled into the target so the fuzzer sees the reader's branches.
#include "docstore/csv_reader.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

void check_reader(const uint8_t* data, size_t size, char sep) {
  FilePtr f(fmemopen(const_cast<uint8_t*>(data), size, "rb"));
  if (!f) return;
  CsvReader rd(f.get(), sep);
  long last = 0;
  while (rd.next()) {
    if (rd.record_number() != last + 1) abort();
    last = rd.record_number();
    if (rd.field_count() > kCsvMaxColumns || rd.field_count() > rd.total_fields()) abort();
    size_t sum = 0;
    for (int i = 0; i < rd.field_count(); ++i) {
      sum += rd.field(i).size();
      for (char c : rd.field(i))
        if (c == sep && !rd.quoted(i)) abort();  // an unquoted field never holds the separator
    }
    if (sum > kCsvMaxRecord) abort();
  }
}

struct Store {
  std::unique_ptr<JsonStore> s;
  int loads = 0;
};

void check_load(const uint8_t* data, size_t size, char sep, bool header) {
  static Store st;
  // A fresh store now and then: a full one would only test refusals.
  if (!st.s || ++st.loads % 500 == 0) {
    st.s.reset();
    st.s = std::make_unique<JsonStore>(0x4A430000 + (getpid() & 0xffff));
    if (st.s->init(8) != 0) abort();
  }
  int fd = memfd_create("csv", 0);
  if (fd < 0) return;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  st.s->load_csv("c", path.c_str(), 1, "", sep, header);
  close(fd);
  std::string why;
  if (!st.s->sanity_check(&why)) {
    fprintf(stderr, "unsound store: %s\n", why.c_str());
    abort();
  }
  StoreReader r(*st.s);
  int c = r.find("c");
  for (DocRef d : r.docs(c)) {
    JsonPtr v(json_tokener_parse(std::string(d.text).c_str()));
    if (!v || !json_object_is_type(v.get(), json_type_object)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char kSeps[] = {',', ';', '\t', '|', '"', '\n', ' ', 'a'};
  char sep = kSeps[data[0] & 7];
  bool header = (data[0] & 8) != 0;
  check_reader(data + 1, size - 1, sep);
  if (size < 4096) check_load(data + 1, size - 1, sep, header);
  return 0;
}
