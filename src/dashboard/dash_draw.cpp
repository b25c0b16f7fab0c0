// Drawing of the header, tab line, main panels and the two overlay boxes.
#include "dashboard/dash_draw.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Header and help box: the named colours on blue, so the bar reads as one band.
enum : short { kOnBlue = 11, kGreenOnBlue, kRedOnBlue, kYellowOnBlue, kCyanOnBlue };

// Lets unique_ptr free a curses window, so the early returns of the overlay functions release it
// as the normal end does. delwin frees the memory only: what was already copied to the virtual
// screen stays there.
struct WinDelete {
  void operator()(WINDOW* w) const {
    if (w) delwin(w);
  }
};
using WinPtr = std::unique_ptr<WINDOW, WinDelete>;

// The format attribute has the compiler check the arguments against the text: fmt is the fifth
// parameter, and the values start at the sixth.
void put(WINDOW* w, int y, int x, attr_t attr, const char* fmt, ...) __attribute__((format(printf, 5, 6)));
// The way all panel text reaches a window. Text beyond 511 bytes is cut by vsnprintf, and rows
// outside the window are dropped, so callers may draw their full set of rows without checking the
// height first.
void put(WINDOW* w, int y, int x, attr_t attr, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Clipped inside the window's right border: curses would wrap a long text onto the next row.
  int room = getmaxx(w) - x - 1;
  // With a width of 80 and x = 56, room is 23, which leaves the border in column 79 alone. Zero or
  // less means the text would start on or past that border.
  if (room <= 0 || y < 0 || y >= getmaxy(w)) return;
  if (attr) wattron(w, attr);
  mvwaddnstr(w, y, x, text, room);
  if (attr) wattroff(w, attr);
}

// Level 2 is red, 1 yellow and anything else green. Alerts and events share this scale.
attr_t level_color(int level) {
  return COLOR_PAIR(level == 2 ? kRed : (level == 1 ? kYellow : kGreen));
}

// The limits are exclusive: 80.0 is still yellow and 50.0 still green.
attr_t percent_color(double v) {
  return COLOR_PAIR(v > 80 ? kRed : (v > 50 ? kYellow : kGreen));
}

// Erasing first removes what an earlier poll or another tab left in the same window. The title
// must follow box(), since it is written over the top border.
void panel(WINDOW* w, const char* title) {
  werase(w);
  box(w, 0, 0);
  put(w, 0, 2, A_BOLD | COLOR_PAIR(kCyan), "%s", title);
}

// The blocks hang on y, so each alert pushes the rest down a row. Without alerts TRENDS starts at
// row 3 and CURRENT at row 8; with three alerts they start at rows 6 and 11.
void draw_overview(WINDOW* w, Dashboard& d) {
  panel(w, " OVERVIEW ");
  int y = 1;
  if (d.alert_count == 0) {
    put(w, y, 2, A_BOLD | COLOR_PAIR(kGreen), "OK No alerts - all systems normal");
  } else {
    put(w, y, 2, A_BOLD | COLOR_PAIR(kRed), "!  ALERTS (%d)", d.alert_count);
    // Shows the last three raised: of five alerts, those at index 2, 3 and 4. dash_finish_poll
    // raises its level 2 alerts last, so they are the ones that stay visible; the heading still
    // gives the full count.
    for (int i = std::max(0, d.alert_count - 3); i < d.alert_count; ++i)
      put(w, ++y, 4, level_color(d.alerts[i].level), "* %s", d.alerts[i].text);
  }
  y += 2;
  put(w, y, 2, A_BOLD, "TRENDS (last %ds)", d.trend_count);
  // 80 columns give a width of 50: the cells fill columns 8 to 57 and the figure starts at 59.
  int width = trend_width(getmaxx(w));
  // Holds the widest row, 50 cells plus the terminator. All three rows reuse it, so each must be
  // drawn before the next trend_cells call overwrites it.
  char cells[64];
  // trend_next is the slot to be written next, so the newest sample sits one before it. Adding
  // kTrendCap keeps the index from going negative when trend_next is 0. Before the first sample
  // the pointer is null and the percentages show 0.
  const TrendSample* last = d.trend_count ? &d.trend[(d.trend_next + kTrendCap - 1) % kTrendCap] : nullptr;
  // The figure behind this row is the highest rate among the drawn samples, the one that scales
  // the cells. The CPU and cache rows end with the newest sample instead.
  uint32_t max_rps = trend_cells(d, TrendRow::Rps, width, cells);
  put(w, y + 1, 2, 0, "RPS:  ");
  put(w, y + 1, 8, COLOR_PAIR(kCyan), "%s", cells);
  put(w, y + 1, width + 9, 0, "%6u", max_rps);
  trend_cells(d, TrendRow::Cpu, width, cells);
  put(w, y + 2, 2, 0, "CPU:  ");
  put(w, y + 2, 8, COLOR_PAIR(kYellow), "%s", cells);
  put(w, y + 2, width + 9, 0, "%6u%%", last ? last->cpu : 0);
  trend_cells(d, TrendRow::Cache, width, cells);
  put(w, y + 3, 2, 0, "Cache:");
  put(w, y + 3, 8, COLOR_PAIR(kGreen), "%s", cells);
  put(w, y + 3, width + 9, 0, "%6u%%", last ? last->hit_rate : 0);

  y += 5;
  put(w, y, 2, A_BOLD, "CURRENT");
  put(w, y + 1, 2, 0, "Total Requests: %lu", static_cast<unsigned long>(d.total_requests));
  put(w, y + 1, 30, 0, "Cache Hits:     %lu", static_cast<unsigned long>(d.cache_hits));
  put(w, y + 1, 56, 0, "Hit Rate:       %.1f%%", d.hit_rate);
  put(w, y + 2, 2, 0, "Cache Misses:   %lu", static_cast<unsigned long>(d.cache_misses));
  put(w, y + 2, 30, 0, "Cache Entries:  %u", d.cache_entries);
  put(w, y + 2, 56, 0, "Evictions:      %lu", static_cast<unsigned long>(d.evictions));
  put(w, y + 3, 2, 0, "Established:    %u", d.established);
  put(w, y + 3, 30, 0, "TIME_WAIT:      %u", d.time_wait);
  put(w, y + 3, 56, 0, "Open Files:     %u", d.open_files);
}

void draw_stats(WINDOW* w, const Dashboard& d) {
  panel(w, " STATISTICS ");
  int cols = getmaxx(w);
  int x[4] = {2, 16, 30, 44};
  // At 55 columns b is 12 and the formulas give 16, 30 and 44, the same as the fixed positions, so
  // the layout does not jump at the limit. At 80 columns b is 18 and the blocks start at 2, 22, 42
  // and 62.
  if (cols >= 55) {
    int b = (cols - 7) / 4;
    x[1] = b + 4;
    x[2] = 2 * b + 6;
    x[3] = 3 * b + 8;
  }
  static const char* const kLabels[] = {"TOTAL REQUESTS", "CACHE HITS", "CACHE MISSES", "HIT RATE"};
  for (int i = 0; i < 4; ++i) put(w, 2, x[i], A_BOLD, "%s", kLabels[i]);
  put(w, 3, x[0], 0, "%12lu", static_cast<unsigned long>(d.total_requests));
  put(w, 3, x[1], 0, "%12lu", static_cast<unsigned long>(d.cache_hits));
  put(w, 3, x[2], 0, "%12lu", static_cast<unsigned long>(d.cache_misses));
  // Eleven characters plus the percent sign make twelve, the width of the three counters beside
  // it.
  put(w, 3, x[3], A_BOLD | percent_color(d.hit_rate), "%11.1f%%", d.hit_rate);
}

void draw_indexes(WINDOW* w, const Dashboard& d) {
  panel(w, " INDEXES ");
  if (d.index_count == 0) {
    put(w, 2, 2, 0, "No indexes found or server offline");
    return;
  }
  put(w, 2, 2, A_BOLD, "%-20s %10s %12s", "INDEX", "DOCS", "SIZE (MB)");
  int rows = getmaxy(w);
  // Stops above the bottom border: a window of 10 rows lists six indexes, in rows 3 to 8. Further
  // ones are not shown.
  for (int i = 0; i < d.index_count && 3 + i < rows - 1; ++i) {
    // The precision cuts a long name at 20 characters, so it cannot run into the DOCS column.
    put(w, 3 + i, 2, 0, "%-20.20s", d.indexes[i].name);
    put(w, 3 + i, 24, 0, "%10u", d.indexes[i].docs);
    put(w, 3 + i, 38, 0, "%12u", d.indexes[i].size_mb);
  }
}

void draw_ddos(WINDOW* w, const Dashboard& d) {
  panel(w, " DDOS ");
  // The status is empty after a /stats answer has cleared it and until /ddos/stats delivers a
  // string.
  put(w, 2, 2, 0, "Status:          %s", d.ddos_status[0] ? d.ddos_status : "UNKNOWN");
  put(w, 3, 2, 0, "Tracked IPs:     %u", d.ddos_tracked);
  put(w, 4, 2, 0, "Blacklisted:     %u", d.ddos_blacklisted);
  put(w, 5, 2, 0, "Blocked:         %u", d.ddos_blocked);
  put(w, 6, 2, 0, "Total Requests:  %u", d.ddos_total);
}

void draw_network(WINDOW* w, const Dashboard& d) {
  panel(w, " NETWORK ");
  put(w, 2, 2, 0, "TIME_WAIT:      %u", d.time_wait);
  put(w, 3, 2, 0, "ESTABLISHED:    %u", d.established);
  put(w, 4, 2, 0, "Open Files:     %u / %u", d.open_files, d.file_max);
  put(w, 5, 2, 0, "RAM Used:       %llu / %llu MB", static_cast<unsigned long long>(d.ram_used_mb),
      static_cast<unsigned long long>(d.ram_total_mb));
  put(w, 6, 2, 0, "CPU Usage:      ");
  // Drawn apart from its label so that only the number takes the colour. The label is 16
  // characters from column 2, hence column 18.
  put(w, 6, 18, percent_color(d.cpu), "%.1f%%", d.cpu);
  put(w, 7, 2, 0, "Uptime:         %s", d.uptime);
}

// Needs a writable record: dash_key moves the selection without scrolling, and the scroll position
// catches up here at the next draw.
void draw_cache(WINDOW* w, Dashboard& d, time_t now) {
  static const char* const kSort[] = {"KEY", "SIZE", "TTL"};
  static const char* const kFilter[] = {"ALL", "EXPIRED", "ACTIVE"};
  panel(w, " CACHE ");
  put(w, 1, 2, 0, "Entries: %u/%u  Usage: %.1f%%  Health: %s", d.cache_total, d.cache_max, d.usage_percent,
      d.cache_health[0] ? d.cache_health : "?");
  // The names are picked by the numeric value of the enum, so both tables must keep the enum's
  // order.
  put(w, 2, 2, 0, "Sort:[s]%s  Filter:[f]%s  [D]elete [C]lear [/]Search", kSort[static_cast<int>(d.sort)],
      kFilter[static_cast<int>(d.filter)]);
  if (d.search_mode)
    put(w, 3, 2, A_BOLD | COLOR_PAIR(kYellow), "Search: %s_", d.search);
  else if (d.search_len > 0)
    put(w, 3, 2, COLOR_PAIR(kYellow), "Filter: '%s'", d.search);
  put(w, 4, 2, A_BOLD, "%-4s %-30s %-10s %-10s", "#", "KEY", "SIZE", "TTL");

  // Holds indexes into d.cache for the rows that pass the filter and the search. selected and
  // first_row count positions in this array, not in d.cache.
  int shown[kMaxCacheRows];
  int n = dash_shown_rows(d, shown, now);
  // Five rows above the list and the bottom border are taken: a height of 20 leaves 14 rows, 5 to
  // 18.
  int room = std::max(getmaxy(w) - 6, 0);
  d.list_rows = room;
  // Keep the selection inside the listing and the window over it.
  d.selected = n == 0 ? 0 : std::clamp(d.selected, 0, n - 1);
  if (d.selected < d.first_row) d.first_row = d.selected;
  // Scrolls only as far as needed: with room for 10 rows and first_row 0, selecting position 10
  // moves first_row to 1.
  if (room > 0 && d.selected >= d.first_row + room) d.first_row = d.selected - room + 1;
  // Pulls the view back when the list has become shorter: 12 rows with room for 10 allow a
  // first_row of at most 2, so no blank rows appear while others are hidden above.
  d.first_row = std::clamp(d.first_row, 0, std::max(n - room, 0));
  for (int i = 0; i < room && d.first_row + i < n; ++i) {
    int pos = d.first_row + i;
    const CacheRow& r = d.cache[shown[pos]];
    int64_t left = r.expires - static_cast<int64_t>(now);
    // The same test as in dash_shown_rows, so with one value of now the colour agrees with the
    // EXPIRED and ACTIVE filters.
    bool expired = r.expired || (r.expires > 0 && left <= 0);
    attr_t attr = COLOR_PAIR(expired ? kRed : kGreen) | (pos == d.selected ? A_REVERSE : 0);
    int y = 5 + i;
    if (pos == d.selected) {
      // The reversed bar is laid over the whole inner row before the text, so the gaps between the
      // columns are highlighted too. Drawn later, it would wipe the text.
      wattron(w, A_REVERSE);
      mvwhline(w, y, 1, ' ', getmaxx(w) - 2);
      wattroff(w, A_REVERSE);
    }
    put(w, y, 2, attr, "%4d", pos + 1);
    // Control bytes would move the cursor: show them as '?'.
    char key[31];
    size_t k = 0;
    // At most 30 bytes are taken, leaving the last byte of key for the terminator. Bytes above 127
    // pass unchanged.
    for (; k < 30 && r.key[k]; ++k) {
      unsigned char c = static_cast<unsigned char>(r.key[k]);
      key[k] = c < 32 || c == 127 ? '?' : static_cast<char>(c);
    }
    key[k] = '\0';
    put(w, y, 7, attr, "%-30.30s", key);
    put(w, y, 38, attr, "%10u", r.size);
    // Zero or less stands for no expiry time. It is tested first because left has no meaning for
    // such a row.
    if (r.expires <= 0)
      put(w, y, 49, attr, "INF");
    else if (expired)
      put(w, y, 49, attr, "EXPIRED");
    else
      put(w, y, 49, attr, "%lds", static_cast<long>(left));
  }
}

void draw_config(WINDOW* w, const Dashboard& d) {
  panel(w, " CONFIG ");
  put(w, 2, 2, 0, "Port:         %d", d.port);
  put(w, 3, 2, 0, "Backend:      %s:%d", d.backend_host, d.backend_port);
  put(w, 4, 2, 0, "SHM Size:     %d MB", d.shm_size_mb);
  put(w, 5, 2, 0, "Max Entries:  %d", d.max_entries);
  // One line per backend, as the last poll of /backends saw it.
  if (d.backend_count == 0) return;
  put(w, 7, 2, A_BOLD, "Backends (%s):", d.balance[0] ? d.balance : "?");
  // Backends start at row 8 and end above the border: a height of 15 has room for six.
  int room = std::max(getmaxy(w) - 9, 0);
  for (int i = 0; i < d.backend_count && i < room; ++i) {
    const BackendRow& b = d.backends[i];
    int y = 8 + i;
    // 21 characters hold the longest IPv4 address with a five-digit port. With a weight of up to
    // three digits the text ends in column 30, just before the state.
    put(w, y, 4, 0, "%-21.21s w=%-3d", b.address, b.weight);
    put(w, y, 31, COLOR_PAIR(b.up ? kGreen : kRed) | A_BOLD, "%-4s", b.up ? "UP" : "DOWN");
    put(w, y, 36, 0, "active %-4d idle %-4d failures %-6llu check %s", b.active, b.idle,
        static_cast<unsigned long long>(b.failures), b.check[0] ? b.check : "-");
  }
}

void draw_tail(WINDOW* w, const Dashboard& d) {
  panel(w, " LIVE TAIL ");
  if (d.event_count == 0) {
    put(w, 2, 2, 0, "No events yet.");
    return;
  }
  int room = std::max(getmaxy(w) - 3, 0);
  int n = std::min(room, d.event_count);
  for (int i = 0; i < n; ++i) {
    // Walks the newest n events, oldest first. event_next - n can be negative, and % would keep
    // the sign, so two ring lengths are added: with event_next 2 and n 5, the first slot is
    // kEventCap - 3 and the last is 1.
    const Event& e = d.events[(d.event_next - n + i + 2 * kEventCap) % kEventCap];
    struct tm tm;
    localtime_r(&e.time, &tm);
    char when[16];
    strftime(when, sizeof when, "%H:%M:%S", &tm);
    put(w, 2 + i, 2, 0, "%s", when);
    // Padding inside the brackets keeps them aligned: "API" is shown as "[API   ]".
    put(w, 2 + i, 12, level_color(e.level), "[%-6s]", e.tag);
    put(w, 2 + i, 22, 0, "%s", e.text);
  }
}

}  // namespace

// Curses must already be initialised. start_color has to come before the pairs are defined, and
// use_default_colors is what allows -1, the terminal's own background, in init_pair.
void dash_init_colors() {
  if (!has_colors()) return;
  start_color();
  use_default_colors();
  // In the order of DashColor, which starts at 1: entry i defines pair i + 1. The pairs on blue
  // follow from 11, so a new colour here must not reach into their numbers.
  static const short kFg[] = {COLOR_GREEN,   COLOR_RED,   COLOR_YELLOW, COLOR_BLUE,   COLOR_CYAN,
                              COLOR_MAGENTA, COLOR_WHITE, COLOR_WHITE,  COLOR_YELLOW, COLOR_BLACK};
  for (short i = 0; i < 10; ++i) init_pair(static_cast<short>(i + 1), kFg[i], -1);
  init_pair(kOnBlue, COLOR_WHITE, COLOR_BLUE);
  init_pair(kGreenOnBlue, COLOR_GREEN, COLOR_BLUE);
  init_pair(kRedOnBlue, COLOR_RED, COLOR_BLUE);
  init_pair(kYellowOnBlue, COLOR_YELLOW, COLOR_BLUE);
  init_pair(kCyanOnBlue, COLOR_CYAN, COLOR_BLUE);
}

void draw_header(WINDOW* w, const Dashboard& d, int cols, time_t now) {
  static const char* const kModes[] = {" OVERVIEW ", " DEEP DIVE ", " LIVE TAIL "};
  // Set before werase, which fills the window with the background. Text put with attribute 0, such
  // as the clock, takes its blue from here.
  wbkgd(w, COLOR_PAIR(kOnBlue) | ' ');
  werase(w);
  put(w, 0, 2, A_BOLD | COLOR_PAIR(kOnBlue), " Velkora v%s ", kDashVersion);
  // Exactly 1000 ms still counts as fast, the same limit at which dash_finish_poll holds back its
  // slow alert.
  short api = d.offline ? kRedOnBlue : (d.poll_ms <= 1000 ? kGreenOnBlue : kYellowOnBlue);
  put(w, 0, 20, A_BOLD | COLOR_PAIR(api), "API: %s %dms", d.offline ? "X" : "OK", d.poll_ms);
  put(w, 0, 36, 0, "|");
  struct tm tm;
  localtime_r(&now, &tm);
  char when[16];
  strftime(when, sizeof when, "%H:%M:%S", &tm);
  put(w, 0, 38, 0, "%s", when);
  put(w, 0, 48, 0, "|");
  put(w, 0, 50, A_BOLD | COLOR_PAIR(kCyanOnBlue), "%s", kModes[static_cast<int>(d.mode)]);
  // At width - 32, but never over the mode name (which ends at column 60) on 91 to 93 columns.
  if (cols > 90) put(w, 0, std::max(cols - 32, 62), 0, "| [?]Help [Tab]Mode [q]Quit");
}

void draw_tabs(WINDOW* w, const Dashboard& d) {
  static const char* const kTabs[] = {" STATS ", " INDEXES ", " DDOS ", " NETWORK ", " CACHE ", " CONFIG "};
  // Comes before the mode test so that leaving the deep dive also blanks the tab line.
  werase(w);
  if (d.mode != DashMode::DeepDive) return;
  int x = 2;
  for (int i = 0; i < 6; ++i) {
    put(w, 0, x, i == d.tab ? A_BOLD | A_REVERSE : 0, "%s", kTabs[i]);
    // Each tab starts two columns after the previous one ends: STATS at 2 is 7 wide with its
    // blanks, so INDEXES starts at 11.
    x += static_cast<int>(std::strlen(kTabs[i])) + 2;
  }
}

// The panels change only w and do not refresh it, unlike the overlay boxes, which queue their own
// window for the screen.
void draw_main(WINDOW* w, Dashboard& d, time_t now) {
  switch (d.mode) {
    case DashMode::Overview:
      draw_overview(w, d);
      break;
    case DashMode::LiveTail:
      draw_tail(w, d);
      break;
    case DashMode::DeepDive:
      // The tab numbers follow the order of kTabs in draw_tabs, and dash_key relies on 4 being the
      // cache tab.
      switch (d.tab) {
        case 0:
          draw_stats(w, d);
          break;
        case 1:
          draw_indexes(w, d);
          break;
        case 2:
          draw_ddos(w, d);
          break;
        case 3:
          draw_network(w, d);
          break;
        case 4:
          draw_cache(w, d, now);
          break;
        default:
          draw_config(w, d);
          break;
      }
      break;
  }
}

void draw_confirm(const Dashboard& d, int rows, int cols) {
  // From 74 columns on the box is 70 wide; below that it keeps two free columns on either side, so
  // 60 columns give 56.
  int width = cols < 74 ? cols - 4 : 70;
  if (width < 10 || rows < 5) return;
  WinPtr w(newwin(5, width, (rows - 5) / 2, (cols - width) / 2));
  if (!w) return;
  box(w.get(), 0, 0);
  put(w.get(), 0, 2, A_BOLD | COLOR_PAIR(kYellow), " CONFIRM ");
  // The prompt may carry a key with control bytes: show them as '?'.
  char prompt[128];
  size_t n = 0;
  // Ends at the prompt's end, at the last free byte before the terminator, or at the inner width
  // of the box, whichever comes first.
  for (; d.prompt[n] && n + 1 < sizeof prompt && static_cast<int>(n) < width - 4; ++n) {
    unsigned char c = static_cast<unsigned char>(d.prompt[n]);
    prompt[n] = c < 32 || c == 127 ? '?' : static_cast<char>(c);
  }
  prompt[n] = '\0';
  put(w.get(), 1, 2, A_BOLD, "%s", prompt);
  put(w.get(), 3, 2, 0, "[y] Yes   [any other] No");
  // Copies the box into the virtual screen, to appear at the next doupdate, so the window may be
  // freed on return. Windows refreshed after this would cover the box.
  wnoutrefresh(w.get());
}

void draw_help(int rows, int cols) {
  int h = 18, wd = 66, y = (rows - 18) / 2, x = (cols - 66) / 2;
  // Short screens get a smaller box from row 2: 20 rows give a height of 17, which ends in row 18
  // and leaves the last row free.
  if (rows < 21) {
    h = rows - 3;
    y = 2;
  }
  if (cols < 69) {
    wd = cols - 3;
    x = 2;
  }
  if (h < 3 || wd < 10) return;
  WinPtr w(newwin(h, wd, y, x));
  if (!w) return;
  wbkgd(w.get(), COLOR_PAIR(kOnBlue) | ' ');
  werase(w.get());
  box(w.get(), 0, 0);
  put(w.get(), 0, 2, A_BOLD, " KEYBOARD SHORTCUTS ");
  static const char* const kLines[] = {
      "Navigation:",
      "  Tab       Switch mode",
      "  1-6       Switch tab",
      "  Arrows    Scroll/select",
      "Actions:",
      "  r         Refresh now",
      "  s         Sort cache",
      "  f         Filter cache",
      "  /         Search cache",
      "  d         Delete entry",
      "  c         Clear all cache",
      "Misc:",
      "  ?         Help",
      "  q         Quit",
  };
  int row = 1;
  for (const char* line : kLines) {
    // A reduced box shows only the lines that fit: with h = 12 the first ten, in rows 1 to 10.
    if (row >= h - 1) break;
    // A line without leading blanks is a section heading and is drawn bold.
    put(w.get(), row++, 2, line[0] != ' ' ? A_BOLD : 0, "%s", line);
  }
  wnoutrefresh(w.get());
}
