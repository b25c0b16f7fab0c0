// velkora.quantum: load, search, fuzzy_search and stats of the quantum engine.
#include <lua.hpp>

#include <cstdint>
#include <string_view>

#include "lua/module_support.h"
#include "lua/module_tables.h"
#include "quantum/engine.h"

namespace {

using namespace lua_support;

// Page and limit as the admin route reads them: a page below 1 is 1; a limit of 0 is 20, and a
// negative one or one above 100 is 100.
uint32_t opt_page(lua_State* L, int arg) {
  lua_Integer v = luaL_optinteger(L, arg, 1);
  return v < 1 ? 1 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

uint32_t opt_search_limit(lua_State* L, int arg) {
  lua_Integer v = luaL_optinteger(L, arg, 20);
  if (v == 0) return 20;
  return v < 0 || v > 100 ? 100 : static_cast<uint32_t>(v);
}

int quantum_load_fn(lua_State* L) {
  const char* file = check_cstring(L, 1);
  lua_Integer h = luaL_optinteger(L, 2, quantum::kDefaultHashSize);
  // Out of the u32 range goes on as the largest size, which the engine refuses as too large.
  uint32_t hash_size = h < 0 || h > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(h);
  return push_json_from(L, [&] { return quantum_load(file, hash_size); });
}

int quantum_search_fn(lua_State* L) {
  std::string_view query = check_view(L, 1);
  uint32_t page = opt_page(L, 2);
  uint32_t limit = opt_search_limit(L, 3);
  return push_json_from(L, [&] { return quantum_search(query, page, limit); });
}

int quantum_fuzzy_search_fn(lua_State* L) {
  std::string_view query = check_view(L, 1);
  uint32_t page = opt_page(L, 2);
  uint32_t limit = opt_search_limit(L, 3);
  auto distance = static_cast<uint8_t>(luaL_optinteger(L, 4, 2) & 0xFF);
  return push_json_from(L, [&] { return quantum_fuzzy_search(query, page, limit, distance); });
}

int quantum_stats_fn(lua_State* L) {
  return push_json_from(L, [] { return quantum_stats(); });
}

}  // namespace

extern const luaL_Reg kQuantum[] = {
    {"load", quantum_load_fn},
    {"search", quantum_search_fn},
    {"fuzzy_search", quantum_fuzzy_search_fn},
    {"stats", quantum_stats_fn},
    {nullptr, nullptr},
};
