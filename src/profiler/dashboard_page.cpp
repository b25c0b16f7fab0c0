#include "profiler/profiler.h"

namespace {

// Self-contained: no external assets. Values go into the page through textContent only, so a route
// name can never become markup. The listing is fetched relative to this page, which works under any
// admin prefix.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VelKora Profiler</title>
<style>
body { background: #111; color: #ddd; font-family: monospace; margin: 2em; }
h1 { color: #fff; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #333; padding: 6px 10px; text-align: left; }
th { background: #222; }
.critical { color: #ff5555; }
.warning { color: #ffb86c; }
.optimal { color: #50fa7b; }
.badge { display: inline-block; background: #333; border-radius: 4px; padding: 1px 6px; margin: 1px; }
#error { color: #ff5555; }
</style>
</head>
<body>
<h1>VelKora Performance Profiler</h1>
<p>Auto-refresh every 5s. Priority: 10=Critical, 7-9=Warning, 1-6=Optimal</p>
<div id="error"></div>
<table>
<thead><tr><th>Route</th><th>Priority</th><th>Recommendation</th><th>Suggested Cores</th><th>Config</th></tr></thead>
<tbody id="rows"></tbody>
</table>
<script>
function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
async function load() {
  const err = document.getElementById('error');
  try {
    const res = await fetch('recommendations', { cache: 'no-store' });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const data = await res.json();
    const body = document.getElementById('rows');
    body.replaceChildren();
    for (const r of data.recommendations || []) {
      const tr = document.createElement('tr');
      const cls = r.priority > 7 ? 'critical' : r.priority > 4 ? 'warning' : 'optimal';
      cell(tr, r.route);
      cell(tr, r.priority, cls);
      cell(tr, r.recommendation, cls);
      const cores = cell(tr, '');
      for (const c of r.suggested_cores || []) {
        const b = document.createElement('span');
        b.className = 'badge';
        b.textContent = 'Core ' + c;
        cores.appendChild(b);
      }
      cell(tr, r.suggested_config);
      body.appendChild(tr);
    }
    err.textContent = '';
  } catch (e) {
    err.textContent = 'Error: ' + e.message;
  }
}
load();
setInterval(load, 5000);
</script>
</body>
</html>
)HTML";

}  // namespace

std::string_view profiler_dashboard_html() {
  return kPage;
}
