// Configuration reload and its triggers: the "vkr-config" watcher thread (velkora.conf in the
// working directory), SIGHUP, and the admin route. Reloads are serialised; a file that cannot be
// applied as a whole keeps the running record.
//
// The core knows no engine: start-up installs the engine steps of a reload as hooks.
//
//   config_reload_set_hooks({prepare_sites, routes_reset, ft_loaded_reset, reload_indexes});
//   config_watcher_start(cfg().config_watch, cfg().config_watch_debounce_ms);
#pragma once

struct Config;

struct ReloadHooks {
  // On the fresh record before it is published (the site table), so it is never seen half-filled.
  void (*prepare)(Config& fresh) = nullptr;
  void (*routes_reset)() = nullptr;
  // Lets the bulk loader load index files again; prints "✅ Persistence loaded flags reset".
  void (*loaded_reset)() = nullptr;
  // Reloads the configured full-text indexes from their files (called when ft_enabled is on).
  void (*reload_indexes)(const Config& c) = nullptr;
  // After the fresh record is published: subsystems that follow it (the backend table).
  void (*published)() = nullptr;
};
void config_reload_set_hooks(const ReloadHooks& hooks);

// The full reload of "velkora.conf" in the working directory. 0 when applied; -1 when the file is
// missing, unreadable, not a regular file, empty or holds a NUL byte (a "❌" line says which, and
// the running record stays).
int config_reload();
// Reloads run so far (applied or refused); for tests and diagnostics.
unsigned config_reload_count();

// Installs the SIGHUP handler (it chains to a handler installed later by re-calling
// config_sighup_chain) and starts the "vkr-config" thread: it watches velkora.conf when `enabled`
// and always serves SIGHUP. The debounce is clamped to 100..10000 ms.
void config_watcher_start(int enabled, int debounce_ms);
// Takes over SIGHUP again after another subsystem installed its own handler, calling that handler
// too (the Lua states still reload on SIGHUP).
void config_sighup_chain();
// Stops and joins the thread (shutdown); idempotent.
void config_watcher_stop();
