#pragma once

// Libraries the readers bind on first use (dlopen) rather than at start-up, and the entry
// points they take from them (private to imaging/io/formats).

#include <dlfcn.h>

namespace ielazy {

/// The library File, opened for good; null when it cannot be.
inline void* Open(const char* File) { return dlopen(File, RTLD_NOW | RTLD_LOCAL); }

/// The function Name of Library as an F; null when either is missing.
template <typename F>
F Entry(void* Library, const char* Name) {
  return Library ? reinterpret_cast<F>(dlsym(Library, Name)) : nullptr;
}

}  // namespace ielazy

// The library's function of the same name as the one being defined, as f, resolved once
// per function (a function-local static is initialised by one thread only).
#define IE_LAZY_ENTRY(Library, name) \
  static const auto f = ielazy::Entry<decltype(&::name)>(Library(), #name)
