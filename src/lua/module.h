// The Lua module "velkora": one sub-table of native functions per engine, each calling the engine's
// operation and turning its result into Lua values.
//
//   luaL_requiref(L, "velkora", luaopen_velkora, 1);     // also sets the global velkora
//   local n = velkora.cache.count()
//
// Only tables of engines that exist are present (velkora.ft == nil until full-text is built), so an
// application can test for them. An engine adds its table with one line in kTables (module.cpp).
//
// Every function follows the longjmp rule: no object with a destructor is alive across a Lua call
// that can raise; results that need C++ owners are pushed inside a nested protected call.
#pragma once
#include <cstddef>

struct lua_State;

int luaopen_velkora(lua_State* L);

// Pushes the Lua value of the JSON `text` (objects and arrays as tables, null members absent, null
// elements as holes, integers as integers); an empty table when `text` is null or not JSON. May
// raise a Lua error (memory, nesting deeper than the stack allows).
void lua_push_json(lua_State* L, const char* text);

// The admin server's address check, for security.is_allowed (it lives on a higher layer; start-up
// hands it over). Without one, is_allowed answers false.
void lua_module_set_admin_check(int (*check)(const char* address));
