#pragma once

#include <cstddef>
#include <memory>

namespace codec {

// An array whose elements are left unset, for tables and buffers that are
// written before they are read. Throws std::bad_alloc like make_unique.
template <typename T>
std::unique_ptr<T[]> make_uninitialized_array(std::size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

// An object whose members are left unset, for a block of tables that are
// written before they are read. Throws std::bad_alloc like make_unique.
template <typename T>
std::unique_ptr<T> make_uninitialized() {
    return std::unique_ptr<T>(new T);
}

}  // namespace codec
