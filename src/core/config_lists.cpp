// List keys (cache rules, index and collection declarations, analytics patterns) and the prefix
// forms that set one entry's field (db_ALIAS_FIELD, json_path_NAME_file, searchable_NAME_SUB,
// ft_index_NAME_SUB, ac_index_NAME_SUB). A full list ignores further entries without a message.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config_table.h"

namespace config_keys {

namespace {

// Applies list-type configuration keys to fixed-size arrays in the Config record, each with its
// own count. Handlers share one signature: a plain key's value declares an entry, while a prefix
// key passes the text after its prefix as `rest`, which is split into a name and a field word. A
// handler then finds the entry by name and stores the parsed value. Full-text, searchable and
// database settings create a missing entry, while JSON path and auto-complete settings need the
// declaring key to come first. lists_fill_defaults puts in the starting entries, and later keys
// append after them or change them.
FtIndexDef* ft_find(Config& c, const char* name) {
  for (int i = 0; i < c.ft_index_count; ++i)
    if (std::strcmp(c.ft_indexes[i].name, name) == 0) return &c.ft_indexes[i];
  return nullptr;
}

// Returns null only when the list is full. It does not look for an existing name, so callers run
// ft_find first. The slot is cleared before the defaults are set, which leaves fields, file, url
// and storage empty or zero until a setting fills them.
FtIndexDef* ft_declare(Config& c, const char* name) {
  if (c.ft_index_count >= kMaxFtIndexes) return nullptr;
  FtIndexDef& d = c.ft_indexes[c.ft_index_count++];
  std::memset(&d, 0, sizeof d);
  copy_text(d.name, name);
  copy_text(d.lang, "en");
  d.size_mb = 64;
  d.auto_rebuild = 1;
  d.enabled = 1;
  return &d;
}

// The defaults describe a JSON source; start_line, separator and has_header can be changed later
// through searchable_NAME_SUB. Null means the list is full.
SearchableDef* searchable_append(Config& c, const char* name) {
  if (c.searchable_count >= kMaxSearchables) return nullptr;
  SearchableDef& s = c.searchables[c.searchable_count++];
  std::memset(&s, 0, sizeof s);
  copy_text(s.name, name);
  copy_text(s.type, "json");
  s.start_line = 1;
  s.separator = ',';
  return &s;
}

// The analytics subsystem takes these from the record when it starts.
void add_analytics_pattern(AnalyticsPattern* list, int& count, bool watch, const char* v) {
  char pattern[256], level[32];
  int n = std::sscanf(v, "%255s %31s", pattern, level);
  // A blank value makes sscanf return EOF, which is below 1, so it takes no slot.
  if (n < 1 || count >= kMaxAnalyticsPatterns) return;
  AnalyticsPattern& p = list[count++];
  copy_text(p.pattern, pattern);
  copy_text(p.level, watch ? (n == 2 ? level : "aggregate") : "");
}

// Splits `v` at "," into trimmed, non-empty names (at most 16, each cut to 63 characters).
void ft_set_fields(FtIndexDef& d, const char* v) {
  // Resetting the count makes a later key replace the earlier field list instead of adding to it.
  d.field_count = 0;
  const char* p = v;
  while (*p && d.field_count < kMaxFtFields) {
    const char* end = std::strchr(p, ',');
    if (!end) end = p + std::strlen(p);
    const char* a = p;
    const char* b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(*a))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(b[-1]))) --b;
    // An item that is empty after trimming takes no slot: "title, ,body" gives two fields, title
    // and body.
    if (b > a) {
      size_t n = static_cast<size_t>(b - a) > 63 ? 63 : static_cast<size_t>(b - a);
      std::memcpy(d.fields[d.field_count], a, n);
      d.fields[d.field_count][n] = '\0';
      ++d.field_count;
    }
    // Steps over the comma, but stays on the terminator after the last item so that the loop
    // condition ends the walk.
    p = *end ? end + 1 : end;
  }
}

// Counts the comma-separated items that hold at least one non-space character: "a, ,b" gives 2 and
// "" gives 0. The terminator is handled like a comma before the break, so the last item is counted
// too.
int count_items(const char* v) {
  int n = 0;
  bool has = false;
  for (const char* p = v;; ++p) {
    if (*p == ',' || *p == '\0') {
      n += has;
      has = false;
      if (!*p) break;
    } else if (!std::isspace(static_cast<unsigned char>(*p))) {
      has = true;
    }
  }
  return n;
}

}  // namespace

void lists_fill_defaults(Config& c) {
  // The default `backend` row filled backend_host/backend_port; the list starts empty, so the one
  // backend is that address until the file names its own.
  c.backend_count = 0;
  c.backend_lines = 0;
  // Storage 1 is the value apply_cache_rule stores for "disk", so the image rules use it and the
  // others do not.
  static const struct {
    const char* pattern;
    int ttl, max_size, storage;
  } kBuiltinRules[] = {
      {"*.jpg", 86400, 5242880, 1}, {"*.png", 86400, 5242880, 1}, {"*.css", 604800, 2097152, 0},
      {"*.js", 604800, 2097152, 0}, {"/api/*", 3600, 16384, 0},
  };
  // These rules take the first free slots and count toward kMaxCacheRules, so rules added later by
  // apply_cache_rule come after them.
  for (const auto& r : kBuiltinRules) {
    CacheRule& cr = c.cache_rules[c.cache_rule_count++];
    copy_text(cr.pattern, r.pattern);
    cr.ttl = r.ttl;
    cr.max_size = r.max_size;
    cr.storage = r.storage;
    cr.enabled = 1;
  }

  // Since this entry has the alias "main", a key such as db_main_host changes it instead of
  // claiming a new one.
  DatabaseEntry& db = c.databases[c.database_count++];
  copy_text(db.alias, "main");
  copy_text(db.host, "localhost");
  db.port = 5432;
  copy_text(db.name, "mydb");
  copy_text(db.user, "myuser");
  copy_text(db.type, "postgres");
}

void apply_cache_rule(Config& c, const KeyRow&, const char*, const char* v) {
  if (c.cache_rule_count >= kMaxCacheRules) return;
  // PATTERN TTL [STORAGE]. A pattern that does not fit, or a missing TTL, drops the line: a cut
  // pattern would match other paths and there is no sensible default lifetime.
  char pattern[512], ttl[64], storage[64];
  // The buffer is larger than the 255 characters allowed, so an overlong pattern is still seen as
  // too long by the length test and is not silently cut to fit.
  int n = std::sscanf(v, "%511s %63s %63s", pattern, ttl, storage);
  if (n < 2 || std::strlen(pattern) > 255) return;
  CacheRule& r = c.cache_rules[c.cache_rule_count++];
  std::memset(&r, 0, sizeof r);
  copy_text(r.pattern, pattern);
  r.ttl = parse_int(ttl);
  r.storage = (n == 3 && std::strcmp(storage, "disk") == 0) ? 1 : 0;
  r.max_size = 16384;
  r.enabled = 1;
}

// A repeated name is ignored: two definitions of one index would fight over its segment.
void apply_ft_index(Config& c, const KeyRow&, const char*, const char* v) {
  char name[64];
  copy_text(name, v);
  // The name is looked up in the same copied form that ft_declare receives. A full list also ends
  // here, so the message appears only for an index that was really added.
  if (ft_find(c, name) || !ft_declare(c, name)) return;
  std::printf("✅ Registered FT index: %s\n", name);
}

void apply_ac_index(Config& c, const KeyRow&, const char*, const char* v) {
  if (c.ac_index_count >= kMaxAcIndexes) return;
  AcIndexDef& a = c.ac_indexes[c.ac_index_count++];
  std::memset(&a, 0, sizeof a);
  copy_text(a.name, v);
  a.size_mb = 64;
  a.enabled = 1;
  std::printf("✅ Registered AC index: %s\n", a.name);
}

// Declares the name only; the file stays empty until json_path_NAME_file sets it.
void apply_json_path_index(Config& c, const KeyRow&, const char*, const char* v) {
  if (c.json_path_count >= kMaxJsonPaths) return;
  JsonPathDef& j = c.json_paths[c.json_path_count++];
  std::memset(&j, 0, sizeof j);
  copy_text(j.name, v);
}

void apply_searchable_index(Config& c, const KeyRow&, const char*, const char* v) {
  searchable_append(c, v);
}

void apply_analytics_watch(Config& c, const KeyRow&, const char*, const char* v) {
  add_analytics_pattern(c.analytics_watches, c.analytics_watch_count, true, v);
}

void apply_analytics_ignore(Config& c, const KeyRow&, const char*, const char* v) {
  add_analytics_pattern(c.analytics_ignores, c.analytics_ignore_count, false, v);
}

// db_ALIAS_FIELD. A key without a valid alias still claims the empty-alias entry and sets nothing.
void apply_db_setting(Config& c, const KeyRow&, const char* rest, const char* v) {
  const char* us = std::strchr(rest, '_');
  // At most 30 characters, so that the alias and its terminator fit in alias[31]. For "main_port"
  // the underscore is at offset 4, giving alias "main" and field "port".
  bool valid = us && us - rest >= 1 && us - rest <= 30;
  char alias[31] = "";
  if (valid) {
    std::memcpy(alias, rest, us - rest);
    alias[us - rest] = '\0';
  }
  DatabaseEntry* e = nullptr;
  for (int i = 0; i < c.database_count && !e; ++i)
    if (std::strcmp(c.databases[i].alias, alias) == 0) e = &c.databases[i];
  if (!e) {
    if (c.database_count >= kMaxDatabases) return;
    e = &c.databases[c.database_count++];
    // A new entry starts with port 0 and an empty type; it does not inherit the values of the
    // default "main" entry.
    std::memset(e, 0, sizeof *e);
    copy_text(e->alias, alias);
  }
  if (!valid) return;
  const char* field = us + 1;
  if (std::strlen(field) > 63) return;
  if (std::strcmp(field, "host") == 0)
    copy_text(e->host, v);
  else if (std::strcmp(field, "port") == 0)
    e->port = parse_int(v);
  else if (std::strcmp(field, "name") == 0)
    copy_text(e->name, v);
  else if (std::strcmp(field, "user") == 0)
    copy_text(e->user, v);
  else if (std::strcmp(field, "password") == 0)
    copy_text(e->password, v);
  else if (std::strcmp(field, "type") == 0)
    copy_text(e->type, v);
}

// json_path_NAME_file: only an entry declared by json_path_index takes a file.
void apply_json_path_setting(Config& c, const KeyRow&, const char* rest, const char* v) {
  const char* end = std::strstr(rest, "_file");
  if (!end || end == rest || end - rest > 63) return;
  for (int i = 0; i < c.json_path_count; ++i) {
    JsonPathDef& j = c.json_paths[i];
    // The length test stops a prefix from matching: for "book_file" the first four characters of
    // an entry "books" agree, but its length is 5, not 4.
    if (std::strlen(j.name) == static_cast<size_t>(end - rest) &&
        std::strncmp(j.name, rest, end - rest) == 0) {
      copy_text(j.file, v);
      return;
    }
  }
}

// searchable_NAME_SUB: NAME may hold "_", so SUB is the longest known word that ends the key.
void apply_searchable_setting(Config& c, const KeyRow&, const char* rest, const char* v) {
  static const char* const kSubs[] = {"has_header", "start_line", "separator", "file", "type", "keys"};
  size_t len = std::strlen(rest);
  const char* sub = nullptr;
  size_t name_len = 0;
  for (const char* s : kSubs) {  // longest first
    size_t sl = std::strlen(s);
    // `len > sl` keeps the unsigned index from wrapping below zero. For "my_books_start_line" the
    // length is 19 and the word takes 10, so rest[8] must be "_" and the name is the first 8
    // characters, "my_books".
    if (len > sl && rest[len - sl - 1] == '_' && std::strcmp(rest + len - sl, s) == 0) {
      sub = s;
      name_len = len - sl - 1;
      break;
    }
  }
  // With no known word at the end, the name runs to the last "_". The entry is still found or
  // created, then left as it is.
  if (!sub) {
    const char* last = std::strrchr(rest, '_');
    if (!last) return;
    name_len = last - rest;
  }
  if (name_len < 1 || name_len > 63) return;
  char name[64];
  std::memcpy(name, rest, name_len);
  name[name_len] = '\0';
  SearchableDef* s = nullptr;
  for (int i = 0; i < c.searchable_count && !s; ++i)
    if (std::strcmp(c.searchables[i].name, name) == 0) s = &c.searchables[i];
  if (!s && !(s = searchable_append(c, name))) return;
  if (!sub) return;
  // For the separator, only the first character of the value is kept.
  if (std::strcmp(sub, "file") == 0)
    copy_text(s->file, v);
  else if (std::strcmp(sub, "type") == 0)
    copy_text(s->type, v);
  else if (std::strcmp(sub, "start_line") == 0)
    s->start_line = parse_int(v);
  else if (std::strcmp(sub, "keys") == 0)
    copy_text(s->keys, v);
  else if (std::strcmp(sub, "separator") == 0)
    s->separator = v[0];
  else if (std::strcmp(sub, "has_header") == 0)
    s->has_header = parse_int(v);
}

// ft_index_NAME_SUB declares NAME when needed, so a file may set an index before naming it.
void apply_ft_index_setting(Config& c, const KeyRow&, const char* rest, const char* v) {
  // The first "_" ends NAME, so SUB may contain underscores: "docs_size_mb" splits into "docs" and
  // "size_mb".
  const char* us = std::strchr(rest, '_');
  if (!us || us == rest || us - rest > 63) return;
  char name[64];
  std::memcpy(name, rest, us - rest);
  name[us - rest] = '\0';
  FtIndexDef* d = ft_find(c, name);
  if (!d) {
    if (!(d = ft_declare(c, name))) return;
    std::printf("✅ Auto-created FT index: %s\n", name);
  }
  const char* sub = us + 1;
  if (std::strcmp(sub, "fields") == 0) {
    ft_set_fields(*d, v);
  } else if (std::strcmp(sub, "lang") == 0) {
    copy_text(d->lang, v);
  } else if (std::strcmp(sub, "file") == 0) {
    copy_text(d->file, v);
  } else if (std::strcmp(sub, "url") == 0) {
    copy_text(d->url, v);
  } else if (std::strcmp(sub, "size_mb") == 0) {
    d->size_mb = std::strtoll(v, nullptr, 10);
    std::printf("📏 Index %s size set to %d MB\n", name, static_cast<int>(d->size_mb));
  } else if (std::strcmp(sub, "auto_rebuild") == 0) {
    d->auto_rebuild = parse_int(v);
  } else if (std::strcmp(sub, "enabled") == 0) {
    d->enabled = parse_int(v);
  } else if (std::strcmp(sub, "storage") == 0) {
    // Any word other than "mmap" selects 0.
    d->storage = std::strcmp(v, "mmap") == 0 ? 1 : 0;
    std::printf("💾 Index %s storage set to %s\n", name, v);
  } else if (std::strcmp(sub, "mmap_file") == 0) {
    copy_text(d->mmap_file, v);
  } else if (std::strcmp(sub, "scoring") == 0) {
    // Both words are checked before storing, so an unknown one is reported and not taken for
    // tfidf; bm25 stores 1 and tfidf stores 0.
    if (std::strcmp(v, "bm25") == 0 || std::strcmp(v, "tfidf") == 0)
      d->scoring = std::strcmp(v, "bm25") == 0 ? 1 : 0;
    else
      std::fprintf(stderr, "❌ ft_index_%s_scoring: unknown ranking '%s' (tfidf or bm25), tfidf kept\n", name,
                   v);
  }
}

// ac_index_NAME_SUB: unlike full-text indexes, NAME must already be declared.
void apply_ac_index_setting(Config& c, const KeyRow&, const char* rest, const char* v) {
  const char* us = std::strchr(rest, '_');
  if (!us || us == rest || us - rest > 63) return;
  size_t nl = us - rest;
  AcIndexDef* a = nullptr;
  for (int i = 0; i < c.ac_index_count && !a; ++i)
    if (std::strlen(c.ac_indexes[i].name) == nl && std::strncmp(c.ac_indexes[i].name, rest, nl) == 0)
      a = &c.ac_indexes[i];
  if (!a) return;
  const char* sub = us + 1;
  if (std::strcmp(sub, "fields") == 0) {
    copy_text(a->fields, v);
    // Counts from the stored copy, not from `v`, so the count matches the text the entry actually
    // holds.
    a->field_count = count_items(a->fields);
  } else if (std::strcmp(sub, "file") == 0) {
    copy_text(a->file, v);
  } else if (std::strcmp(sub, "url") == 0) {
    copy_text(a->url, v);
  } else if (std::strcmp(sub, "size_mb") == 0) {
    a->size_mb = parse_int(v);
  } else if (std::strcmp(sub, "enabled") == 0) {
    a->enabled = parse_int(v);
  }
}

}  // namespace config_keys
