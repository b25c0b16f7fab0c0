/*
 * Turns the command line into one of four outcomes: the dashboard, the usage box, the version line
 * or the server. vk_main first strips the watchdog switches into a fixed-size list, then lets the
 * first mode switch in that list decide. Only without one does it go on to the server, either
 * directly through child_main or under supervisor_run. Server options are written straight into
 * the shared configuration record, which start-up reads afterwards, so they must be applied before
 * server_startup is called.
 */
#include "app/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/version.h"
#include "app/startup.h"
#include "dashboard/dashboard.h"

namespace {

constexpr int kBoxInner = 71;  // 73 columns with the two borders

bool is(const char* a, const char* x, const char* y) {
  return std::strcmp(a, x) == 0 || std::strcmp(a, y) == 0;
}

// Terminal columns of a UTF-8 text: box characters take one column, emoji signs two.
int columns(const char* s) {
  // Decodes each character to its code point, since byte length says nothing about width. For
  // example ⚡ is E2 9A A1: the lead byte keeps 0x2, and the two following bytes extend it to 0x9A
  // and then 0x26A1, which counts as two columns.
  int n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
    unsigned cp = *p;
    int len = cp < 0x80 ? 1 : (cp >> 5) == 0x6 ? 2 : (cp >> 4) == 0xE ? 3 : 4;
    if (len > 1) {
      cp &= 0x3F >> (len - 1);
      // The p[i] test stops at the terminator, so a character cut off at the end of the text is
      // not read past.
      for (int i = 1; i < len && p[i]; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    }
    n += (cp == 0x26A1 || cp >= 0x1F000) ? 2 : 1;
    for (int i = 0; i < len && *p; ++i) ++p;
  }
  return n;
}

void box_line(const char* text) {
  // The padding is computed here because printf field widths count bytes, not columns. " OPTIONS:"
  // takes 9 columns and gets 62 spaces. Text wider than the box is printed whole and pushes the
  // right border out.
  int pad = kBoxInner - columns(text);
  std::printf("║%s%*s║\n", text, pad > 0 ? pad : 0, "");
}

void border(const char* left, const char* right) {
  std::printf("%s", left);
  for (int i = 0; i < kBoxInner; ++i) std::printf("═");
  std::printf("%s\n", right);
}

}  // namespace

bool filter_args(int argc, char** argv, FilteredArgs* out) {
  out->argc = 0;
  out->no_watchdog = false;
  bool fits = true;
  for (int i = 0; i < argc; ++i) {
    // Index 0 is exempt, so the program name is kept whatever it is.
    if (i > 0 && (std::strcmp(argv[i], "--no-watchdog") == 0 || std::strcmp(argv[i], "-nw") == 0)) {
      out->no_watchdog = true;
      continue;
    }
    if (out->argc >= kMaxFilteredArgs) {
      // The scan goes on after the list is full, so a later watchdog switch is still noticed.
      fits = false;
      continue;
    }
    out->argv[out->argc++] = argv[i];
  }
  // The array has one slot more than kMaxFilteredArgs, so the terminator fits even when the list
  // is full.
  out->argv[out->argc] = nullptr;
  return fits;
}

FrontMode front_mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (is(argv[i], "--tui", "-t")) return FrontMode::Dashboard;
    if (is(argv[i], "--help", "-h")) return FrontMode::Usage;
    if (is(argv[i], "--version", "-v")) return FrontMode::Version;
  }
  return FrontMode::Server;
}

void server_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option that needs a value but comes last fails this test and ends up in the
    // unknown-option branch.
    bool has_value = i + 1 < argc;
    if (is(a, "-p", "--port") && has_value) {
      cfg_mut().port = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(a, "--backend") == 0 && has_value) {
      // A value without ":" leaves the backend unchanged and is examined as an argument of its own.
      if (!std::strchr(argv[i + 1], ':')) continue;
      const char* v = argv[++i];
      const char* colon = std::strchr(v, ':');
      // The host is cut to 255 bytes and terminated by hand, as memcpy adds no NUL.
      // "localhost:3000" gives n = 9 and port 3000.
      size_t n = static_cast<size_t>(colon - v) > 255 ? 255 : static_cast<size_t>(colon - v);
      Config& c = cfg_mut();
      std::memcpy(c.backend_host, v, n);
      c.backend_host[n] = '\0';
      c.backend_port = static_cast<int>(std::strtol(colon + 1, nullptr, 10));
    } else if (std::strcmp(a, "--shm-size") == 0 && has_value) {
      cfg_mut().shm_size_mb = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(a, "--cache-all") == 0) {
      cfg_mut().cache_mode = 1;
    } else if (is(a, "-c", "--config") && has_value) {
      // The file is loaded at this point in the scan, so options to its right are applied on top
      // of it.
      config_load(argv[++i]);
    } else if (is(a, "-d", "--daemon")) {
      cfg_mut().daemon = 1;
    } else {
      // An unknown option is only reported; the scan continues and start-up is not stopped.
      std::fprintf(stderr, "Unknown option: %s\n", a);
      std::fprintf(stderr, "Use --help for usage information\n");
    }
  }
}

void print_usage(const char* program) {
  static const char* const kOptions[] = {
      "-t, --tui              Run TUI Dashboard",
      "-d, --daemon           Run as daemon",
      "-c, --config FILE      Load configuration from FILE",
      "-p, --port PORT        Listen on PORT (default: 8080)",
      "--backend HOST:PORT Backend server address",
      "--shm-size MB     Shared memory size in MB (default: 512)",
      "--cache-all       Cache all responses",
      "-h, --help            Show this help message",
      "-v, --version         Show version information",
  };
  static const char* const kExamples[][2] = {
      {"", "# Run server"},
      {" --tui", "# Run TUI Dashboard"},
      {" -c velkora.conf", "# Use config file"},
      {" -p 8080 --backend localhost:3000", "# Custom port & backend"},
      {" --daemon", "# Run as daemon"},
  };
  char line[1024];
  std::printf("\n");
  border("╔", "╗");
  box_line("                       ⚡ V E L K O R A ⚡");
  box_line("                  Native Infrastructure Runtime");
  border("╠", "╣");
  std::snprintf(line, sizeof line, " Usage: %s [OPTIONS]", program);
  box_line(line);
  border("╠", "╣");
  box_line(" OPTIONS:");
  for (const char* o : kOptions) {
    std::snprintf(line, sizeof line, "   %s", o);
    box_line(line);
  }
  border("╠", "╣");
  box_line(" EXAMPLES:");
  for (const auto& e : kExamples) {
    std::snprintf(line, sizeof line, "   %s%s", program, e[0]);
    // Aligns the notes at column 48: with the program name "velkora", the "--tui" line is 16
    // columns wide and gets 32 spaces. A longer command still gets one space before its note.
    int pad = 48 - columns(line);
    std::snprintf(line + std::strlen(line), sizeof line - std::strlen(line), "%*s%s", pad > 1 ? pad : 1, "",
                  e[1]);
    box_line(line);
  }
  border("╚", "╝");
}

int child_main(int argc, char** argv) {
  // Defaults come first so that the options can override them.
  config_defaults();
  server_options(argc, argv);
  return server_startup();
}

int vk_main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // console lines appear as they are printed, also in files
  static FilteredArgs args;
  if (!filter_args(argc, argv, &args)) {
    // A cut list would run the server with options silently missing.
    std::fprintf(stderr, "❌ Too many arguments: at most %d are accepted after the program name\n",
                 kMaxFilteredArgs - 1);
    return 1;
  }
  // The count is taken after filtering, so a lone "-nw" goes straight to the server.
  if (args.argc > 1) {
    switch (front_mode(args.argc, args.argv)) {
      case FrontMode::Dashboard:
        return dashboard_main(args.argc, args.argv);
      case FrontMode::Usage:
        print_usage(args.argv[0]);
        return 0;
      case FrontMode::Version:
        std::printf("VelKora v%s\n", kVelkoraVersion);
        return 0;
      case FrontMode::Server:
        break;
    }
  }
  if (args.no_watchdog) {
    std::printf("⚠️ Watchdog DISABLED (--no-watchdog)\n");
    int rc = child_main(args.argc, args.argv);
    // Server threads (accept, admin, watchers) still run: leave without static destructors.
    std::fflush(nullptr);
    // _exit does not flush stdio buffers either, which is why the flush has to come before it.
    _exit(rc);
  }
  std::printf("🛡️ Self-Healing: ACTIVE (--no-watchdog to disable)\n\n");
  return supervisor_run(args.argc, args.argv);
}
