// The Lua stage of the pipeline: runs the handler for one request and writes its answer.
//
//   if (m.kind == RuleAction::kLua || path starts with "/lua/")
//     lua_serve(conn, path, req.method, req.raw, is_post, &tb->answer);
#pragma once
#include <string_view>

class Answer;
struct Conn;

// `raw` is the whole request as received (request line, headers, body). Other methods than POST
// are refused with 413 when it is longer than 65535 bytes. A result beginning "HTTP/1.1" goes out
// as it is with the server lines added to its head; any other result is a JSON body (status 200,
// or 500 for the runtime's error answers). `a` is scratch space for the head.
void lua_serve(Conn& c, std::string_view path, std::string_view method, std::string_view raw, bool post,
               Answer* a);
