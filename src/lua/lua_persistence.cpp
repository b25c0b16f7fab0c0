// velkora.persistence: snapshots of the full-text index "auto" and JSON bulk loads.
#include <lua.hpp>

#include "fulltext/fulltext.h"
#include "lua/module_support.h"
#include "lua/module_tables.h"

namespace {

using namespace lua_support;

int persistence_save_fn(lua_State* L) {
  // Saving falls back to "auto" when no name is given, while loading demands an explicit one.
  const char* name = opt_cstring(L, 1, "auto");
  lua_pushboolean(L, snapshot_save(name) == 0);
  return 1;
}

int persistence_load_fn(lua_State* L) {
  const char* name = check_cstring(L, 1);
  lua_pushboolean(L, snapshot_load(name) == 0);
  return 1;
}

int persistence_load_json_fn(lua_State* L) {
  const char* index = check_cstring(L, 1);
  const char* file = check_cstring(L, 2);
  // The index comes first and the file second; swapped arguments would pass the string checks
  // unnoticed.
  lua_pushboolean(L, ft_load_json(index, file) == 0);
  return 1;
}

int persistence_list_fn(lua_State* L) {
  return push_json_from(L, [] { return snapshot_list(); });
}

int persistence_aof_replay_fn(lua_State* L) {
  // As with save and load, the engine's status is reduced to a boolean: zero is true, and the
  // script does not learn which other code came back.
  lua_pushboolean(L, aof_replay() == 0);
  return 1;
}

}  // namespace

extern const luaL_Reg kPersistence[] = {
    {"save", persistence_save_fn},
    {"load", persistence_load_fn},
    {"load_json", persistence_load_json_fn},
    {"list", persistence_list_fn},
    {"aof_replay", persistence_aof_replay_fn},
    {nullptr, nullptr},
};
