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

// Numbered on first use (not during static initialisation, whose order between files is
// unspecified, so a type named from another file's static object still gets a number of its own).
template <class T>
TypeIndex type_index() {
    static const TypeIndex index = detail::next_type_index();
    return index;
}

// The type's readable name, for panics and diagnostics.
template <class T>
std::string type_name() {
    return detail::demangle(typeid(T).name());
}

}  // namespace engine
