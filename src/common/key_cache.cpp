#include "pyglue/key_cache.hpp"

#include <cstring>

namespace pyglue {

namespace {

bool is_ascii(const char* data, std::size_t size) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    std::uint64_t acc = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        acc |= word;
    }
    for (; i < size; ++i) acc |= static_cast<unsigned char>(data[i]);
    return (acc & kHighBits) == 0;
}

std::uint64_t hash(std::string_view key) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, key.data() + i, key.size() - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

}  // namespace

KeyCache::~KeyCache() {
    // A cache that outlives the interpreter (a static one) lets its
    // references go with the process.
    if (!Py_IsInitialized()) return;
    for (PyObject*& slot : slots_) Py_CLEAR(slot);
}

PyObject* KeyCache::get(std::string_view key, MakeStr make) {
    if (key.size() > kMaxKeySize || !is_ascii(key.data(), key.size())) return make(key);
    PyObject*& slot = slots_[hash(key) & (kSlots - 1)];
    if (slot && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        std::memcmp(PyUnicode_1BYTE_DATA(slot), key.data(), key.size()) == 0)
        return Py_NewRef(slot);
    PyObject* str = make(key);
    if (!str) return nullptr;
    // Interned, the key is the very object that code spelling the same name
    // holds ("content" in a lookup), so dict lookups and comparisons with it
    // succeed on identity; interning also hashes it, and every dict that
    // receives it reuses the hash.
    PyUnicode_InternInPlace(&str);
    Py_XSETREF(slot, Py_NewRef(str));
    return str;
}

}  // namespace pyglue
