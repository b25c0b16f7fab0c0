// velkora.graph: the graph store's operations for Lua handlers. Results that need C++ owners (the
// copied texts, the edge list) are pushed inside a nested protected call, after which the owners
// are released and any error is raised (the longjmp rule of module.h).
#include <lua.hpp>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_store.h"
#include "lua/module_support.h"
#include "lua/module_tables.h"

namespace {

using namespace lua_support;

// An optional properties text: "{}" when absent or nil.
std::string_view opt_props(lua_State* L, int arg) {
  // The literal has static storage, so the returned view stays valid after the return.
  if (lua_isnoneornil(L, arg)) return "{}";
  return check_view(L, arg);
}

int add_node_fn(lua_State* L) {
  std::string_view id = check_view(L, 1);
  std::string_view props = opt_props(L, 2);
  lua_pushboolean(L, graph_add_node(id, props.data(), props.size()) == 0);
  return 1;
}

int add_edge_fn(lua_State* L) {
  std::string_view from = check_view(L, 1);
  std::string_view to = check_view(L, 2);
  std::string_view rel = check_view(L, 3);
  std::string_view props = opt_props(L, 4);
  lua_pushboolean(L, graph_add_edge(from, to, rel, props.data(), props.size()) == 0);
  return 1;
}

int get_node_fn(lua_State* L) {
  // A missing node and a lack of memory while copying its text both give nil; a failure while
  // pushing the parsed text is raised as a Lua error by finish.
  std::string_view id = check_view(L, 1);
  bool found = false;
  // The inner block ends the lives of the string and the JSON root before finish runs. A raise
  // inside it would jump over their destructors and leak them.
  int rc = LUA_OK;
  {
    std::string text;
    try {
      found = graph_get_node(id, &text);
    } catch (const std::bad_alloc&) {
      found = false;
    }
    if (found) {
      bool ok = false;
      // json-c represents a JSON null as a null pointer, so the root alone cannot tell it from a
      // failed parse; `ok` travels with it.
      JsonPtr root(parse_json(text.c_str(), &ok));
      Parsed parsed{root.get(), ok};
      rc = protected_push(L, push_json_protected, &parsed);
    }
  }
  if (!found) {
    lua_pushnil(L);
    return 1;
  }
  return finish(L, rc);
}

// Borrows the arrays owned by get_edges_fn, which must outlive the protected call. `edges[k]` is
// meaningful only where `resolved[k]` is true.
struct EdgeList {
  const GraphEdgeInfo* edges;
  const bool* resolved;
  size_t count;
};

int push_edges_protected(lua_State* L) {
  const auto* list = static_cast<const EdgeList*>(lua_touserdata(L, 1));
  // Clears the argument from the stack; `list` still points to the caller's C++ object, so it
  // remains usable.
  lua_settop(L, 0);
  lua_createtable(L, static_cast<int>(list->count), 0);
  for (size_t k = 0; k < list->count; ++k) {
    if (!list->resolved[k]) continue;  // a hole, as the position stays the list's
    const GraphEdgeInfo& e = list->edges[k];
    lua_createtable(L, 0, 3);
    lua_pushstring(L, e.from);
    lua_setfield(L, -2, "from");
    lua_pushstring(L, e.to);
    lua_setfield(L, -2, "to");
    lua_pushstring(L, e.relation);
    lua_setfield(L, -2, "relation");
    // With three edges and the second unresolved, the table has entries 1 and 3, so ipairs would
    // stop after the first.
    lua_rawseti(L, -2, static_cast<lua_Integer>(k) + 1);
  }
  return 1;
}

int get_edges_fn(lua_State* L) {
  std::string_view id = check_view(L, 1);
  int dir = to_int(L, 2, luaL_optinteger(L, 2, 0), INT32_MIN, INT32_MAX);
  int rc;
  {
    std::vector<uint32_t> idx;
    std::vector<GraphEdgeInfo> edges;
    // A bool array and not a vector<bool>, whose packed bits offer no `bool*` for EdgeList.
    std::unique_ptr<bool[]> resolved;
    try {
      graph_get_edges(id, dir, &idx);
      edges.resize(idx.size());
      resolved.reset(new bool[idx.size() + 1]);
      for (size_t k = 0; k < idx.size(); ++k) resolved[k] = graph_edge_at(idx[k], &edges[k]) == 0;
    } catch (const std::bad_alloc&) {
      // Clearing the indexes makes the count 0 even when `resolved` was already allocated, so
      // running out of memory yields an empty table and half-filled edges are not read.
      idx.clear();
    }
    EdgeList list{edges.data(), resolved.get(), resolved ? idx.size() : 0};
    rc = protected_push(L, push_edges_protected, &list);
  }
  return finish(L, rc);
}

int stats_fn(lua_State* L) {
  GraphStats s = graph_stats();
  lua_createtable(L, 0, 3);
  lua_pushinteger(L, s.nodes);
  lua_setfield(L, -2, "nodes");
  lua_pushinteger(L, s.edges);
  lua_setfield(L, -2, "edges");
  lua_pushinteger(L, s.data_pool_used);
  lua_setfield(L, -2, "data_pool_used");
  return 1;
}

int clear_fn(lua_State*) {
  graph_clear();
  return 0;
}

int export_fn(lua_State* L) {
  return push_json_from(L, [] { return graph_store().export_json(); });
}

int import_fn(lua_State* L) {
  std::string_view text = check_view(L, 1);
  // The optional second argument is the thread count handed to the import, 4 by default.
  int threads = opt_limit(L, 2, 4);
  lua_pushboolean(L, graph_import(text.data(), text.size(), threads) == 0);
  return 1;
}

}  // namespace

extern const luaL_Reg kGraph[] = {
    {"add_node", add_node_fn},   {"add_edge", add_edge_fn}, {"get_node", get_node_fn},
    {"get_edges", get_edges_fn}, {"stats", stats_fn},       {"clear", clear_fn},
    {"export", export_fn},       {"import", import_fn},     {nullptr, nullptr},
};
