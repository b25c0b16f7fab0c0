// The /config document: the reported rows of the key table as JSON sections, one member per line.
// It never holds the admin secret or a database password.
#include <cstdlib>
#include <cstring>

#include "common/json_text.h"
#include "core/config.h"
#include "core/config_table.h"

namespace config_keys {

JsonOut::JsonOut(JsonText& t) : t_(t) {
  t_.add("{\n");
}
// Closes the section before it, so sections never nest. sections_ decides the comma, and members_
// goes back to 0 so that the first member gets none.
void JsonOut::section(const char* name) {
  if (sections_) t_.add("\n  }");
  t_.add(sections_++ ? ",\n  \"%s\": {\n" : "  \"%s\": {\n", name);
  members_ = 0;
}
// Writes only the name and the colon, so a value must follow at once. Names go in unescaped and
// must be plain JSON text.
void JsonOut::member(const char* name) {
  t_.add(members_++ ? ",\n    \"%s\": " : "    \"%s\": ", name);
}
void JsonOut::num(const char* name, long long v) {
  member(name);
  t_.add("%lld", v);
}
void JsonOut::flag(const char* name, bool v) {
  member(name);
  t_.add("%s", v ? "true" : "false");
}
// Escaped: a quote, a backslash or the CR a CRLF file leaves in a value would break the document.
void JsonOut::text(const char* name, const char* v) {
  member(name);
  t_.add("\"");
  t_.escaped(v);
  t_.add("\"");
}
// Closes the last section, if one was opened, and then the brace the constructor wrote; nothing
// may be added after it.
void JsonOut::finish() {
  if (sections_) t_.add("\n  }");
  t_.add("\n}\n");
}

}  // namespace config_keys

namespace {

using config_keys::FieldType;
using config_keys::JsonOut;
using config_keys::JsonSection;
using config_keys::KeyRow;

// In document order.
constexpr struct {
  JsonSection section;
  const char* name;
} kSections[] = {
    {JsonSection::Server, "server"},
    {JsonSection::FullText, "full_text"},
    {JsonSection::AutoComplete, "auto_complete"},
    {JsonSection::Persistence, "persistence"},
    {JsonSection::Ddos, "ddos"},
    {JsonSection::Fuzzy, "fuzzy"},
    {JsonSection::Graph, "graph"},
    {JsonSection::Tls, "tls"},
    {JsonSection::Hsts, "hsts"},
    {JsonSection::Analytics, "analytics"},
    {JsonSection::Timeouts, "timeouts"},
    {JsonSection::Compression, "compression"},
    {JsonSection::RateLimit, "rate_limit"},
    {JsonSection::CacheAdvanced, "cache_advanced"},
    {JsonSection::Health, "health"},
    {JsonSection::Logging, "logging"},
    {JsonSection::Admin, "admin"},
};

void report_field(JsonOut& out, const Config& c, const KeyRow& r) {
  switch (r.field.type) {
    case FieldType::Int:
      out.num(r.member, config_keys::int_at(c, r.field));
      break;
    case FieldType::U32:
      out.num(r.member, config_keys::u32_at(c, r.field));
      break;
    case FieldType::Text:
      out.text(r.member, config_keys::text_at(c, r.field));
      break;
    case FieldType::None:
      break;
  }
}

}  // namespace

size_t config_json(char* out, size_t cap) {
  if (cap == 0) return 0;
  const Config& c = cfg();
  JsonText text(8192);
  JsonOut doc(text);
  // The whole table is walked for each section, so a section's rows need not be adjacent:
  // json_persist sits beside the graph keys yet lands in persistence.
  for (const auto& s : kSections) {
    doc.section(s.name);
    for (const KeyRow& r : config_keys::table())
      if (r.json == s.section) (r.json_fmt ? r.json_fmt : report_field)(doc, c, r);
  }
  doc.finish();
  // Read before release() hands the buffer over; from there on this function owns it and must free
  // it.
  size_t len = text.size();
  char* body = text.release();
  if (!body) {
    out[0] = '\0';
    return 0;
  }
  // A longer document is cut, not refused: with cap 100 and 250 bytes, 99 are copied and 99 is
  // returned, so the JSON may end mid-member.
  if (len > cap - 1) len = cap - 1;
  std::memcpy(out, body, len);
  out[len] = '\0';
  std::free(body);
  return len;
}
