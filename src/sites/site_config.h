// Per-site settings files of shared hosting: one "<name>.conf" per site in `sites_dir`, read into
// the site table of a configuration record (at most kMaxSites entries, in directory-listing order).
//
//   site_configs_load(fresh);   // on a record that is not published yet
//
// Line rules: pieces of at most 511 characters; empty lines and lines whose first character is
// '#' are skipped; "key=value" split at the first '=', key up to 63 and value up to 511
// characters, both trimmed of blanks and tabs; a line without both parts is ignored.
#pragma once
#include <cstdio>

#include "core/config.h"

// Reads every site file of c.sites_dir into c's site table when c.shared_hosting_enabled is set.
// A missing directory loads nothing, silently.
void site_configs_load(Config& c);
// Reads "<dir>/<name>.conf" into a new entry of c's site table and prints its line. Nothing (and
// no message) when the file cannot be opened or the table is full.
void site_config_load(const char* dir, const char* name, Config& c);

// Whether a directory entry is a site file; `name` receives the site name (cut to 255).
bool site_file_name(const char* entry, char* name, size_t cap);
// A new entry's values, the name copied in.
void site_entry_init(SiteEntry& e, const char* name);
// Applies every line of `f` to `e` (the loader's parser; exposed for tests and the fuzzer).
void site_entry_read(FILE* f, SiteEntry& e);
