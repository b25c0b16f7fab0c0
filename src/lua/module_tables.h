// The engine tables that live in their own files (src/lua/lua_<engine>.cpp). An engine adds its table
// here, one line in kTables (module.cpp) and its file in src/lua/CMakeLists.txt.
#pragma once
#include <lua.hpp>

extern const luaL_Reg kFt[];           // lua_fulltext.cpp
extern const luaL_Reg kPools[];        // lua_fulltext.cpp
extern const luaL_Reg kGraph[];        // lua_graph.cpp
extern const luaL_Reg kQuantum[];      // lua_quantum.cpp
extern const luaL_Reg kPersistence[];  // lua_persistence.cpp
extern const luaL_Reg kJson[];         // lua_json.cpp
