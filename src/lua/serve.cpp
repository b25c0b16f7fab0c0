#include "lua/serve.h"

#include <sys/socket.h>

#include "lua/runtime.h"
#include "wire/answer.h"
#include "wire/wire.h"

namespace {

constexpr size_t kMaxLuaRequest = 65535;
constexpr std::string_view kServerLines = "X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n";

// The application's own answer, with the server lines after its last header line. Without a blank
// line it has no head to add to and goes out unchanged.
void send_complete(Conn& c, std::string_view text) {
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    send_all(c, text.data(), text.size());
    return;
  }
  size_t split = blank + 2;  // after the CR LF that ends the last header line
  if (send_all(c, text.data(), split) != 0) return;
  if (send_all(c, kServerLines.data(), kServerLines.size()) != 0) return;
  send_all(c, text.data() + split, text.size() - split);
}

}  // namespace

void lua_serve(Conn& c, std::string_view path, std::string_view method, std::string_view raw, bool post,
               Answer* a) {
  a->server_headers = false;
  a->omit_body = false;
  if (!post && raw.size() > kMaxLuaRequest) {
    c.must_close();
    a->error(413, "Payload Too Large");
    send_answer(c, *a);
    wire_end_sending(c);
    return;
  }
  LuaResult r = lua_runtime().handle_request(path, method, raw);
  switch (r.kind) {
    case LuaResultKind::kNoMemory:
      a->error(500, "Quill error");
      send_answer(c, *a);
      break;
    case LuaResultKind::kComplete:
      c.must_close();  // the application's own head: its framing is not checked
      send_complete(c, r.body);
      break;
    case LuaResultKind::kJson:
      a->status(r.status);
      a->type(post ? "application/json; charset=utf-8" : "application/json");
      a->content_length();
      a->line("Connection: close");
      a->body_view(r.body);
      a->server_headers = true;
      a->omit_body = method == "HEAD";
      send_answer(c, *a);  // framed by its length: a kept connection stays open
      break;
  }
  if (c.persist != Persist::kKeep) wire_end_sending(c);
}
