// Drawing of the dashboard record into curses windows: plain functions of the record and the
// window sizes, so a test can draw into a screen of its own and read the cells back.
#pragma once
#include <curses.h>

#include <ctime>

#include "dashboard/dashboard.h"

// Colour pairs (defined by dash_init_colors on terminals with colours).
enum DashColor : short {
  kGreen = 1,
  kRed,
  kYellow,
  kBlue,
  kCyan,
  kMagenta,
  kWhite,
  kWhite2,
  kYellow2,
  kBlack
};
void dash_init_colors();

void draw_header(WINDOW* w, const Dashboard& d, int cols, time_t now);
void draw_tabs(WINDOW* w, const Dashboard& d);
// Sorts the cache listing and keeps the selection inside it and on screen.
void draw_main(WINDOW* w, Dashboard& d, time_t now);
// Centred boxes over the whole screen of `rows` x `cols`; each draws into a window of its own.
void draw_confirm(const Dashboard& d, int rows, int cols);
void draw_help(int rows, int cols);
