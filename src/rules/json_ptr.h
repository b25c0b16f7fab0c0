// Owning handle for a json-c object: releases its one reference.
#pragma once
#include <json-c/json.h>

#include <memory>

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;
