#include "rules/endpoints.h"

#include <string>
#include <utility>

#include "rules/rules.h"

// The listing as body, no Content-Length (the admin server closes the connection). The answer is
// sized to the document, so a long listing is never cut.
int rules_admin_get(const EndpointRequest&, Answer* a) {
  a->json_document(rules_json(), false, "Failed to get rules");
  return 0;
}
