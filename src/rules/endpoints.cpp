#include "rules/endpoints.h"

#include <string>
#include <utility>

#include "rules/rules.h"

// The listing as body, no Content-Length (the admin server closes the connection). The answer is
// sized to the document, so a long listing is never cut.
int rules_admin_get(const EndpointRequest&, Answer* a) {
  std::string doc = rules_json();
  if (doc.empty()) {
    a->error(500, "Failed to get rules");
    return 0;
  }
  a->status(200);
  a->type("application/json");
  a->body_string(std::move(doc));
  return 0;
}
