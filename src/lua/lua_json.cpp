// velkora.json: the document store's operations for Lua handlers.
#include <lua.hpp>

#include <string>
#include <string_view>

#include "docstore/lookup.h"
#include "docstore/store.h"
#include "lua/module_support.h"
#include "lua/module_tables.h"

namespace {

using namespace lua_support;

// The value's text, copied: the view points into the store, which owns it (nothing to release
// should the push raise).
int get_path_fn(lua_State* L) {
  std::string_view coll = check_view(L, 1);
  std::string_view ref = check_view(L, 2);
  JsonValue v;
  if (!json_get_path(coll, ref, &v)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, v.text.data(), v.text.size());
  return 1;
}

int index_fn(lua_State* L) {
  const char* coll = check_cstring(L, 1);
  std::string_view text = check_view(L, 2);
  lua_pushboolean(L, json_store_index(coll, text.data(), text.size()) == 0);
  return 1;
}

int stats_fn(lua_State* L) {
  const char* coll = check_cstring(L, 1);
  return push_json_from(L, [coll] { return json_store().stats(coll); });
}

}  // namespace

const luaL_Reg kJson[] = {
    {"get_path", get_path_fn},
    {"index", index_fn},
    {"stats", stats_fn},
    {nullptr, nullptr},
};
