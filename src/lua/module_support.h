// Helpers shared by the module's engine tables (module.cpp and lua_<engine>.cpp): argument checks
// and pushes of results that have C++ owners, all following the longjmp rule of module.h.
#pragma once
#include <json-c/json.h>

#include <lua.hpp>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/c_ptr.h"

namespace lua_support {

// JSON deeper than this does not parse (and converts to an empty table); below it the conversion's
// recursion and Lua stack use stay small.
inline constexpr int kMaxJsonDepth = 256;

// ---- pushing results that have C++ owners ----

inline void push_json_value(lua_State* L, json_object* v) {
  luaL_checkstack(L, 3, "JSON nested too deeply");
  switch (json_object_get_type(v)) {
    case json_type_null:
      lua_pushnil(L);
      break;
    case json_type_boolean:
      lua_pushboolean(L, json_object_get_boolean(v));
      break;
    case json_type_double:
      lua_pushnumber(L, json_object_get_double(v));
      break;
    case json_type_int:
      lua_pushinteger(L, static_cast<lua_Integer>(json_object_get_int64(v)));
      break;
    case json_type_string:
      lua_pushlstring(L, json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
      break;
    case json_type_array: {
      size_t n = json_object_array_length(v);
      lua_createtable(L, n > INT32_MAX ? INT32_MAX : static_cast<int>(n), 0);
      for (size_t i = 0; i < n; ++i) {
        json_object* el = json_object_array_get_idx(v, i);
        if (el == nullptr) continue;  // null: a hole
        push_json_value(L, el);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
      }
      break;
    }
    case json_type_object: {
      lua_createtable(L, 0, 0);
      json_object_object_foreach(v, key, member) {
        if (member == nullptr) continue;  // null members are absent
        lua_pushstring(L, key);
        push_json_value(L, member);
        lua_rawset(L, -3);
      }
      break;
    }
  }
}

struct Parsed {
  json_object* root;  // nullptr for the JSON null too
  bool ok;            // the text parsed
};

inline int push_json_protected(lua_State* L) {
  const auto* p = static_cast<const Parsed*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (!p->ok)
    lua_newtable(L);
  else if (p->root == nullptr)
    lua_pushnil(L);
  else
    push_json_value(L, p->root);
  return 1;
}

struct Bytes {
  const char* data;
  size_t size;
};

inline int push_bytes_protected(lua_State* L) {
  const auto* b = static_cast<const Bytes*>(lua_touserdata(L, 1));
  lua_pushlstring(L, b->data, b->size);
  return 1;
}

// `ok` is false when there is no text or it does not parse (whole) as JSON.
inline json_object* parse_json(const char* text, bool* ok) {
  *ok = false;
  if (text == nullptr || *text == '\0') return nullptr;
  json_tokener* tok = json_tokener_new_ex(kMaxJsonDepth);
  if (tok == nullptr) return nullptr;
  json_object* root = json_tokener_parse_ex(tok, text, -1);
  *ok = json_tokener_get_error(tok) == json_tokener_success;
  if (!*ok) {
    json_object_put(root);
    root = nullptr;
  }
  json_tokener_free(tok);
  return root;
}

// Runs a protected push of `arg` with `fn`; the caller frees its owners and then calls rethrow.
inline int protected_push(lua_State* L, lua_CFunction fn, void* arg) {
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, arg);
  return lua_pcall(L, 1, 1, 0);
}

inline int finish(lua_State* L, int rc) {
  if (rc != LUA_OK) return lua_error(L);
  return 1;
}

// An engine's JSON text as a Lua value. The text and the parsed tree are released before any error
// propagates.
template <class Make>
inline int push_json_from(lua_State* L, Make make) {
  int rc;
  {
    std::string text;
    try {
      text = make();
    } catch (const std::bad_alloc&) {
      text.clear();
    }
    bool ok = false;
    JsonPtr root(parse_json(text.c_str(), &ok));
    Parsed parsed{root.get(), ok};
    rc = protected_push(L, push_json_protected, &parsed);
  }
  return finish(L, rc);
}

// A required string argument that must not hold NUL bytes (it goes on as a C string).
inline const char* check_cstring(lua_State* L, int arg) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, arg, &len);
  if (std::strlen(s) != len) luaL_argerror(L, arg, "must not contain NUL bytes");
  return s;
}

inline const char* opt_cstring(lua_State* L, int arg, const char* def) {
  if (lua_isnoneornil(L, arg)) return def;
  return check_cstring(L, arg);
}

inline int to_int(lua_State* L, int arg, lua_Integer v, lua_Integer lo, lua_Integer hi) {
  if (v < lo || v > hi) luaL_argerror(L, arg, "out of range");
  return static_cast<int>(v);
}

// A required string argument as a view; it stays valid while the value is on the stack.
inline std::string_view check_view(lua_State* L, int arg) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, arg, &len);
  return {s, len};
}

// An optional integer argument that the operation does not use: checked for its type all the same.
inline void check_unused_integer(lua_State* L, int arg) {
  (void)luaL_optinteger(L, arg, 7);
}

// A level filter: -1 lists every level; other values filter, so any int is passed on.
inline int opt_level(lua_State* L, int arg) {
  return to_int(L, arg, luaL_optinteger(L, arg, -1), INT_MIN, INT_MAX);
}

// A count limit: values past the int range are clamped rather than refused (a limit of 2^40 asks
// for everything; the operation bounds it).
inline int opt_limit(lua_State* L, int arg, lua_Integer def) {
  lua_Integer v = luaL_optinteger(L, arg, def);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

}  // namespace lua_support
