#include "fulltext/endpoints_persistence.h"

#include <json-c/json.h>

#include <string>

#include "common/c_ptr.h"
#include "common/json_text.h"
#include "core/load_file.h"
#include "fulltext/fulltext.h"
#include "fulltext/loaders.h"

namespace {

using TokenerPtr = CPtr<json_tokener, json_tokener_free>;

enum class Body { kNone, kInvalid, kOk };

// The request body as a JSON object.
Body parse_body(const EndpointRequest& req, JsonPtr* doc) {
  if (!req.has_body || req.body.empty()) return Body::kNone;
  TokenerPtr tok(json_tokener_new());
  if (!tok) return Body::kInvalid;
  doc->reset(json_tokener_parse_ex(tok.get(), req.body.data(), static_cast<int>(req.body.size())));
  if (!*doc || json_tokener_get_error(tok.get()) != json_tokener_success ||
      !json_object_is_type(doc->get(), json_type_object))
    return Body::kInvalid;
  return Body::kOk;
}

// A string member, nullptr when absent or not a string.
const char* member(json_object* doc, const char* key) {
  json_object* v = nullptr;
  if (doc == nullptr || !json_object_object_get_ex(doc, key, &v) || !json_object_is_type(v, json_type_string))
    return nullptr;
  return json_object_get_string(v);
}

// 200 application/json without a length: {"status":"ok", KEY:"VALUE"…}\n with the values escaped.
void ok_answer(Answer* a, std::initializer_list<std::pair<const char*, const char*>> fields) {
  JsonText t(256);
  t.add("{\"status\":\"ok\"");
  for (const auto& [k, v] : fields) {
    t.add(",\"%s\":\"", k);
    t.escaped(v);
    t.add("\"");
  }
  t.add("}\n");
  a->json_document(t.str(), false, "Memory error");
}

// The 400s shared by the routes that need a body.
bool body_error(Body b, Answer* a) {
  if (b == Body::kNone) return a->error(400, "No body"), true;
  if (b == Body::kInvalid) return a->error(400, "Invalid JSON"), true;
  return false;
}

}  // namespace

int persistence_admin_save(const EndpointRequest& req, Answer* a) {
  JsonPtr doc;
  const char* name = parse_body(req, &doc) == Body::kOk ? member(doc.get(), "name") : nullptr;
  if (name == nullptr) name = "auto";
  if (snapshot_save(name) != 0) return a->error(500, "Save failed"), 0;
  ok_answer(a, {{"snapshot", name}});
  return 0;
}

int persistence_admin_load(const EndpointRequest& req, Answer* a) {
  JsonPtr doc;
  if (body_error(parse_body(req, &doc), a)) return 0;
  const char* name = member(doc.get(), "name");
  if (name == nullptr) return a->error(400, "Missing name"), 0;
  if (snapshot_load(name) != 0) return a->error(500, "Load failed"), 0;
  ok_answer(a, {{"snapshot", name}});
  return 0;
}

int persistence_admin_load_json(const EndpointRequest& req, Answer* a) {
  JsonPtr doc;
  if (body_error(parse_body(req, &doc), a)) return 0;
  const char* index = member(doc.get(), "index");
  const char* file = member(doc.get(), "file");
  if (index == nullptr || file == nullptr) return a->error(400, "Missing index or file"), 0;
  CheckedFile checked;
  if (LoadFile lf = load_file_open(file, &checked); lf != LoadFile::kOk)
    return a->error(load_file_status(lf), load_file_text(lf)), 0;
  FtLoadCounts c;
  FtLoadOutcome o = ft_load_json_counted(index, checked.proc_path, &c);
  if (o == FtLoadOutcome::kFailed) return a->error(500, "Load JSON failed"), 0;
  // Anything the file holds that did not reach the index makes the answer a non-2xx one: 409 when
  // the load was skipped (the index was loaded already or holds documents), 507 when the index
  // refused documents for lack of room, 422 when lines of the file did not parse.
  int code = 200;
  const char* status = "ok";
  const char* reason = "OK";
  if (o == FtLoadOutcome::kSkipped) {
    code = 409, status = "skipped", reason = "Conflict";
  } else if (o == FtLoadOutcome::kPartial) {
    status = "partial";
    if (c.refused > 0)
      code = 507, reason = "Insufficient Storage";
    else
      code = 422, reason = "Unprocessable Entity";
  }
  JsonText t(256);
  t.add("{\"status\":\"%s\",\"index\":\"", status);
  t.escaped(index);
  t.add("\",\"file\":\"");
  t.escaped(file);
  t.add("\",\"loaded\":%u,\"skipped\":%u,\"failed\":%u}\n", c.loaded, c.skipped, c.failed);
  std::string body = t.str();
  if (body.empty()) return a->error(500, "Memory error"), 0;
  a->status(code, reason);
  a->type("application/json");
  if (code != 200) a->content_length();  // the documented 200 form has no length
  a->body_string(std::move(body));
  return 0;
}

int persistence_admin_list(const EndpointRequest&, Answer* a) {
  a->json_document(snapshot_list(), true, "Failed to list snapshots");
  return 0;
}

int persistence_admin_aof_replay(const EndpointRequest&, Answer* a) {
  if (aof_replay() != 0) return a->error(500, "AOF replay failed"), 0;
  a->status(200);
  a->type("application/json");
  a->body_view("{\"status\":\"ok\"}\n");
  return 0;
}
