// Program entry: the front pass (mode choice), the supervisor and the server process's main.
//
//   int main(int argc, char** argv) { return vk_main(argc, argv); }
#pragma once

// Room of the filtered argument list: the program name and at most 255 further arguments.
constexpr int kMaxFilteredArgs = 256;

struct FilteredArgs {
  int argc;
  char* argv[kMaxFilteredArgs + 1];  // null-terminated
  bool no_watchdog;                  // at least one "--no-watchdog" / "-nw" was removed
};

// Removes every "--no-watchdog" and "-nw". Returns false when more than 255 arguments remain
// after the program name (the list has no room for them; the program refuses to start).
bool filter_args(int argc, char** argv, FilteredArgs* out);

enum class FrontMode { Server, Dashboard, Usage, Version };
// The first argument that is a dashboard, help or version switch decides; otherwise server mode.
FrontMode front_mode(int argc, char** argv);

// Server options, applied left to right to the configuration record ("-c" loads a file in place).
void server_options(int argc, char** argv);

void print_usage(const char* program);

// The server process: defaults, options, start-up. Returns its exit status.
int child_main(int argc, char** argv);
// Runs the server in child processes, restarting 2 s after any end but a clean exit 0.
int supervisor_run(int argc, char** argv);

int vk_main(int argc, char** argv);
