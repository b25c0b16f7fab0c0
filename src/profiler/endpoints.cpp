#include "profiler/endpoints.h"

#include <string>
#include <utility>

#include "profiler/profiler.h"

int profiler_admin_report(const EndpointRequest&, Answer* a) {
  a->json_document(profiler_report(), true, "Failed to generate report");
  return 0;
}

int profiler_admin_recommendations(const EndpointRequest&, Answer* a) {
  a->json_document(profiler_recommendations(), true, "Failed to generate recommendations");
  return 0;
}

int profiler_admin_dashboard(const EndpointRequest&, Answer* a) {
  a->status(200);
  a->type("text/html");
  a->content_length();
  a->body_view(profiler_dashboard_html());
  return 0;
}
