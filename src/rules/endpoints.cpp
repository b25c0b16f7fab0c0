#include "rules/endpoints.h"

#include <cstdlib>
#include <cstring>

#include "wire/wire.h"
#include "rules/rules.h"

// GET /rules: the listing as body, no Content-Length; the admin server closes the connection. The
// answer is sized to the document, so a long listing is never cut.
void rules_admin_get(const AdminRequest& req) {
  char* doc = rules_json();
  if (!doc) {
    send_error(req.fd, 500, "Failed to get rules");
    return;
  }
  static constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  if (send_all(req.fd, kHead, sizeof kHead - 1) == 0) send_all(req.fd, doc, strlen(doc));
  free(doc);
}
