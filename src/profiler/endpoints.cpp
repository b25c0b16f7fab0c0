#include "profiler/endpoints.h"

#include <string>
#include <utility>

#include "profiler/profiler.h"

namespace {

void counted(std::string&& text, const char* failure, Answer* a) {
  if (text.empty()) {
    a->error(500, failure);
    return;
  }
  a->status(200);
  a->type("application/json");
  a->content_length();
  a->body_string(std::move(text));
}

}  // namespace

int profiler_admin_report(const EndpointRequest&, Answer* a) {
  counted(profiler_report(), "Failed to generate report", a);
  return 0;
}

int profiler_admin_recommendations(const EndpointRequest&, Answer* a) {
  counted(profiler_recommendations(), "Failed to generate recommendations", a);
  return 0;
}

int profiler_admin_dashboard(const EndpointRequest&, Answer* a) {
  a->status(200);
  a->type("text/html");
  a->content_length();
  a->body_view(profiler_dashboard_html());
  return 0;
}
