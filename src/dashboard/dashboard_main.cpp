// The dashboard's loop: poll once a second, draw, read one key, act. Curses and libcurl are owned
// by scope guards so every way out (q, Ctrl-C, SIGTERM, a failed window) restores the terminal.
#include <curses.h>

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "dashboard/admin_client.h"
#include "dashboard/dash_draw.h"
#include "dashboard/dashboard.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) {
  g_stop = 1;
}

struct WinDelete {
  void operator()(WINDOW* w) const {
    if (w) delwin(w);
  }
};
using WinPtr = std::unique_ptr<WINDOW, WinDelete>;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// Ends curses on every way out of the loop.
struct CursesSession {
  SCREEN* screen = nullptr;
  explicit CursesSession(SCREEN* s) : screen(s) {}
  ~CursesSession() {
    if (!screen) return;
    endwin();
    delscreen(screen);
  }
};

struct Windows {
  WinPtr header, tabs, main;
  bool make(int rows, int cols) {
    main.reset();
    tabs.reset();
    header.reset();
    if (rows < 3 || cols < 10) return false;
    header.reset(newwin(1, cols, 0, 0));
    tabs.reset(newwin(1, cols, 1, 0));
    main.reset(newwin(rows - 2, cols, 2, 0));
    if (!header || !tabs || !main) return false;
    keypad(main.get(), TRUE);
    wtimeout(main.get(), 500);
    return true;
  }
};

// The purge route percent-decodes key=, so every key is sent encoded (blanks included).
constexpr bool kPurgeDecodes = true;

void purge_one(Dashboard& d, AdminClient& client) {
  const char* key = d.pending_key;
  long status = client.delete_key(key, kPurgeDecodes);
  if (status < 0) {
    dash_log(d, 2, "CACHE", "Not sent: key holds a blank or control byte: %.60s", key);
  } else if (status >= 200 && status < 300) {
    dash_log(d, 0, "CACHE", "Deleted: %s", key);
  } else {
    dash_log(d, 2, "CACHE", "Delete failed: %s (HTTP %ld)", key, status);
  }
}

void clear_cache(Dashboard& d, AdminClient& client) {
  long status = client.clear_all();
  if (status >= 200 && status < 300)
    dash_log(d, 1, "CACHE", "Cleared all cache");
  else
    dash_log(d, 2, "CACHE", "Clear failed (HTTP %ld)", status);
}

}  // namespace

int dashboard_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Without a terminal there is nobody to press q: refuse rather than draw into a pipe forever.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::printf("❌ The terminal dashboard needs a terminal on standard input and output\n");
    return 1;
  }
  auto d = std::make_unique<Dashboard>();
  dash_settings_read(&d->conn, "velkora.conf");

  // Our own handlers before curses starts: it then leaves SIGINT and SIGTERM to us, and the loop
  // ends curses and libcurl in order instead of dying in the middle of a frame.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CurlGlobal curl;
  AdminClient client(d->conn);
  dash_log(*d, 0, "START", "Watching http://127.0.0.1:%d%s", d->conn.port, d->conn.prefix);
  client.poll(*d, &g_stop);
  int64_t last_poll_s = wall_ms() / 1000;

  setlocale(LC_ALL, "");
  set_escdelay(25);  // Esc leaves search mode at once, not after a second
  SCREEN* screen = g_stop ? nullptr : newterm(nullptr, stdout, stdin);
  if (!screen) {
    if (!g_stop)
      std::printf("❌ Cannot start the terminal dashboard (TERM=%s)\n", getenv("TERM") ? getenv("TERM") : "");
    return g_stop ? 0 : 1;
  }
  CursesSession session(screen);
  cbreak();
  noecho();
  curs_set(0);
  keypad(stdscr, TRUE);
  dash_init_colors();
  Windows win;
  if (!win.make(LINES, COLS)) return 1;
  refresh();
  wtimeout(stdscr, 500);  // the input window while the screen is too small for the panels

  while (d->running && !g_stop) {
    int64_t now_ms = wall_ms();
    if (now_ms / 1000 != last_poll_s) {
      client.poll(*d, &g_stop);
      last_poll_s = wall_ms() / 1000;
      if (g_stop) break;
    }
    if (win.main) {
      time_t now = time(nullptr);
      draw_header(win.header.get(), *d, COLS, now);
      draw_tabs(win.tabs.get(), *d);
      draw_main(win.main.get(), *d, now);
      wnoutrefresh(win.header.get());
      wnoutrefresh(win.tabs.get());
      wnoutrefresh(win.main.get());
      if (d->confirm) draw_confirm(*d, LINES, COLS);
      if (d->help) draw_help(LINES, COLS);
      doupdate();
    }

    int ch = wgetch(win.main ? win.main.get() : stdscr);
    if (ch == KEY_RESIZE) {
      // Re-lay the three windows for the new size; below 3 rows nothing is drawn until it grows.
      win.make(LINES, COLS);
      clearok(curscr, TRUE);
      continue;
    }
    switch (dash_key(*d, ch)) {
      case DashAction::Poll:
        client.poll(*d, &g_stop);
        last_poll_s = wall_ms() / 1000;
        break;
      case DashAction::Delete:
        purge_one(*d, client);
        client.poll(*d, &g_stop);
        last_poll_s = wall_ms() / 1000;
        break;
      case DashAction::Clear:
        clear_cache(*d, client);
        client.poll(*d, &g_stop);
        last_poll_s = wall_ms() / 1000;
        break;
      case DashAction::Quit:
      case DashAction::None:
        break;
    }
  }
  return 0;
}
