// Console printout of the configuration record: the printed rows of the key table, section by
// section. The admin secret is never shown.
#include <cstdarg>
#include <cstdio>

#include "core/config.h"
#include "core/config_table.h"

namespace config_keys {

// Prints the configuration to the console by walking the headings and, under each one, the key
// table rows that belong to its section. Sections therefore follow the order of kHeadings, while
// rows inside a section follow the order of the table. A row prints through its own print_fmt
// function if it has one, otherwise through print_field, which picks the reader by field type. All
// output goes through one PrintOut, which holds the stream.
void PrintOut::row(const char* label, const char* value) {
  std::fprintf(f_, "    %-28s %s\n", label, value);
}
// Serves both Int and U32 fields, since long long holds every value of either without a sign
// change.
void PrintOut::row(const char* label, long long value) {
  std::fprintf(f_, "    %-28s %lld\n", label, value);
}
// Adds no newline of its own, so each caller puts its line breaks in the format.
void PrintOut::line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f_, fmt, ap);
  va_end(ap);
}

}  // namespace config_keys

namespace {

using config_keys::FieldType;
using config_keys::KeyRow;
using config_keys::PrintOut;
using config_keys::PrintSection;

// `count` is a pointer to a member, not to a value, so the table can be constexpr and is only tied
// to a record when config_print reads it.
struct Heading {
  PrintSection section;
  const char* title;
  int Config::*count;  // shown in the heading when set
};

// In print order.
constexpr Heading kHeadings[] = {
    {PrintSection::Server, "🌐 SERVER", nullptr},
    {PrintSection::AuthCache, "🔐 AUTH CACHE", nullptr},
    {PrintSection::Admin, "🛠️ ADMIN", nullptr},
    {PrintSection::CacheRules, "📋 CACHE RULES", &Config::cache_rule_count},
    {PrintSection::FullText, "🔍 FULL-TEXT SEARCH", nullptr},
    {PrintSection::AutoComplete, "⚡ AUTO-COMPLETE", nullptr},
    {PrintSection::Persistence, "💾 PERSISTENCE", nullptr},
    {PrintSection::Aof, "📝 AOF (Append-Only File)", nullptr},
    {PrintSection::Graph, "🕸️ GRAPH DATABASE", nullptr},
    {PrintSection::Ddos, "🛡️ DDoS PROTECTION", nullptr},
    {PrintSection::Fuzzy, "🔤 FUZZY SEARCH", nullptr},
    {PrintSection::Searchable, "📂 SEARCHABLE JSON", nullptr},
    {PrintSection::Tls, "🔒 TLS/SSL", nullptr},
    {PrintSection::Hsts, "🔏 HSTS", nullptr},
    {PrintSection::Analytics, "📊 ANALYTICS", nullptr},
    {PrintSection::Timeouts, "⏱️ TIMEOUTS", nullptr},
    {PrintSection::Compression, "🗜️ COMPRESSION", nullptr},
    {PrintSection::RateLimit, "🚦 RATE LIMITING", nullptr},
    {PrintSection::CacheAdvanced, "🧊 CACHE ADVANCED", nullptr},
    {PrintSection::Health, "❤️ HEALTH CHECKS", nullptr},
    {PrintSection::Logging, "📜 LOGGING", nullptr},
};

// A row of type None prints nothing here, so it shows up only if it has its own print_fmt.
void print_field(PrintOut& out, const Config& c, const KeyRow& r) {
  switch (r.field.type) {
    case FieldType::Int:
      out.row(r.label, config_keys::int_at(c, r.field));
      break;
    case FieldType::U32:
      out.row(r.label, config_keys::u32_at(c, r.field));
      break;
    case FieldType::Text:
      out.row(r.label, config_keys::text_at(c, r.field));
      break;
    case FieldType::None:
      break;
  }
}

}  // namespace

void config_print() {
  const Config& c = cfg();
  PrintOut out(stdout);
  out.line("\n╔════════════════════════════════════════════════════════════╗\n");
  out.line("║                   CORVANE CONFIGURATION                    ║\n");
  out.line("╚════════════════════════════════════════════════════════════╝\n");

  for (const Heading& h : kHeadings) {
    // With five cache rules loaded, the heading reads "CACHE RULES (5):"; a null member pointer
    // leaves the number out.
    if (h.count)
      out.line("\n%s (%d):\n", h.title, c.*h.count);
    else
      out.line("\n%s:\n", h.title);
    out.line("────────────────────────────────────────────────────────────\n");
    // The whole table is scanned once per heading, so its rows need not be grouped by section. A
    // row whose section is missing from kHeadings is never printed.
    for (const KeyRow& r : config_keys::table())
      if (r.print == h.section) (r.print_fmt ? r.print_fmt : print_field)(out, c, r);
  }

  out.line("\n╔════════════════════════════════════════════════════════════╗\n");
  out.line("║            ✅ Configuration loaded successfully            ║\n");
  out.line("╚════════════════════════════════════════════════════════════╝\n\n");
}
