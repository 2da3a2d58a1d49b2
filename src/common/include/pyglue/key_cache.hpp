// Mapping keys repeat across a document (every record has "name"), and
// across documents of one kind: short ASCII keys are kept as interned str objects,
// each hashed once, and shared by every dict that receives them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pyglue {

// A small direct-mapped cache: a slot is chosen by a hash of the bytes and
// confirmed by comparing them. Only used with the GIL held. Strong
// references, kept for the life of the cache.
class KeyCache {
  public:
    // Makes the str of a key that is not cached (new reference, or nullptr
    // with a Python error set).
    using MakeStr = PyObject* (*)(std::string_view key);

    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache();

    // New reference to the str for `key` (UTF-8), or nullptr with a Python
    // error set; keys the cache does not keep come from `make`.
    PyObject* get(std::string_view key, MakeStr make);

  private:
    static constexpr std::size_t kSlots = 4096;
    static constexpr std::size_t kMaxKeySize = 64;
    PyObject* slots_[kSlots] = {};
};

}  // namespace pyglue
