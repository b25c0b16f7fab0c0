// velkora.ft and velkora.pools: the full-text engine's functions for Lua handlers.
#include <lua.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "fulltext/fulltext.h"
#include "lua/module_support.h"
#include "lua/module_tables.h"

namespace {

using namespace lua_support;

int ft_create_index_fn(lua_State* L) {
  // Arguments are the name, the language ("en" when absent) and a size (64 when absent). The size
  // is passed on without a range check here, and a refusal by the engine reaches the script as
  // false.
  std::string_view name = check_view(L, 1);
  std::string_view lang = lua_isnoneornil(L, 2) ? std::string_view("en") : check_view(L, 2);
  lua_Integer size = luaL_optinteger(L, 3, 64);
  lua_pushboolean(L, ft_index_create(name, lang, size) == 0);
  return 1;
}

int ft_add_fn(lua_State* L) {
  std::string_view index = check_view(L, 1);
  lua_Integer id = luaL_checkinteger(L, 2);
  std::string_view text = check_view(L, 3);
  // An id outside the u32 range would wrap onto another document.
  bool ok = id >= 0 && id <= 0xFFFFFFFFLL && ft_add(index, static_cast<uint32_t>(id), text) == 0;
  lua_pushboolean(L, ok);
  return 1;
}

int ft_search_fn(lua_State* L) {
  std::string_view index = check_view(L, 1);
  std::string_view query = check_view(L, 2);
  return push_json_from(L, [&] {
    FtSearchResult r = ft_search(index, query);
    // The text is copied into an owned string before it leaves the callback. An empty string
    // stands for a search that did not run, the same convention the other report callbacks here
    // use for failure.
    return r.searched ? std::string(r.text) : std::string();
  });
}

int ft_stats_fn(lua_State* L) {
  std::string_view index = check_view(L, 1);
  return push_json_from(L, [&] {
    std::string out;
    return ft_stats(index, &out) == 0 ? out : std::string();
  });
}

int ft_list_indexes_fn(lua_State* L) {
  return push_json_from(L, [] {
    std::string out;
    return ft_index_list(&out) == 0 ? out : std::string();
  });
}

int ft_index_stats_fn(lua_State* L) {
  std::string_view name = check_view(L, 1);
  return push_json_from(L, [&] {
    std::string out;
    return ft_index_info(name, &out) == 0 ? out : std::string();
  });
}

int ft_drop_index_fn(lua_State* L) {
  lua_pushboolean(L, ft_index_drop(check_view(L, 1)) == 0);
  return 1;
}

int ft_clear_fn(lua_State* L) {
  ft_clear(check_view(L, 1));
  return 0;
}

int pools_stats_fn(lua_State* L) {
  lua_Integer pool = luaL_optinteger(L, 1, 1);
  return push_json_from(L, [&] {
    std::string out;
    // The range is tested on the full Lua integer before the cast; otherwise 4294967297 would be
    // narrowed to 1 and read pool 1.
    return pool >= 0 && pool <= 2 && pools_stats(static_cast<int>(pool), &out) == 0 ? out : std::string();
  });
}

int pools_clear_fn(lua_State* L) {
  lua_Integer pool = luaL_optinteger(L, 1, 1);
  // A pool outside 0 to 2 is ignored without an error, and the script gets no result either way.
  if (pool >= 0 && pool <= 2) pools_clear(static_cast<int>(pool));
  return 0;
}

}  // namespace

// `extern` gives the constant array external linkage, which a const at namespace scope lacks by
// default, so the module's table list can refer to it. The null pair ends the list for
// luaL_setfuncs.
extern const luaL_Reg kFt[] = {
    {"create_index", ft_create_index_fn},
    {"add", ft_add_fn},
    {"search", ft_search_fn},
    {"stats", ft_stats_fn},
    {"list_indexes", ft_list_indexes_fn},
    {"index_stats", ft_index_stats_fn},
    {"drop_index", ft_drop_index_fn},
    {"clear", ft_clear_fn},
    {nullptr, nullptr},
};

extern const luaL_Reg kPools[] = {
    {"stats", pools_stats_fn},
    {"clear", pools_clear_fn},
    {nullptr, nullptr},
};
