// Owning handles for C objects released by one free function: the deleter is the function itself,
// so the handle is the size of a pointer and a null handle releases nothing.
//
//   JsonPtr doc(json_tokener_parse(text));        // json_object_put on scope exit
//   FilePtr f(fopen(path, "rb"));                 // fclose
//   MallocPtr<char> text(strdup(name));            // free
#pragma once
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

template <auto Release>
struct CRelease {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Release(p);
  }
};

template <class T, auto Release>
using CPtr = std::unique_ptr<T, CRelease<Release>>;

using JsonPtr = CPtr<json_object, json_object_put>;
using FilePtr = CPtr<FILE, fclose>;
template <class T>
using MallocPtr = CPtr<T, free>;
