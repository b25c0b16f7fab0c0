// The request record handed to admin route handlers. Handlers live in the folder of the subsystem
// that owns the route (cache/, rules/, telemetry/ …) and answer through http/wire; the admin server
// closes the connection afterwards.
#pragma once
#include <string_view>

struct AdminRequest {
  int fd;
  std::string_view method;  // "GET", "POST", "DELETE" …
  std::string_view path;    // target after the admin prefix, query string included ("/cache?key=x")
  std::string_view body;    // bytes after the first blank line
  bool has_body;            // the request had a blank line ending its headers
  std::string_view raw;     // everything received
};

using AdminHandler = void (*)(const AdminRequest&);
