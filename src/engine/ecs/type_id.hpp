#pragma once
// Dense per-type indices: every component, resource, message and local type gets a small number the
// first time it is named, so the world can keep its tables in plain vectors indexed by it.
#include <cstddef>
#include <string>
#include <typeinfo>

namespace engine {

using TypeIndex = std::size_t;

namespace detail {
TypeIndex next_type_index();
std::string demangle(const char* mangled);
}  // namespace detail

template <class T>
inline const TypeIndex type_index = detail::next_type_index();

// The type's readable name, for panics and diagnostics.
template <class T>
std::string type_name() {
    return detail::demangle(typeid(T).name());
}

}  // namespace engine
