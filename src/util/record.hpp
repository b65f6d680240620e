#pragma once
// Records declared from one field list. The race's debug text (which peers hash) prints records
// field by field in declaration order, so the struct and its printer must never drift apart:
// both are generated from the same X-macro list.
//
//   #define POINT_FIELDS(X) X(std::int32_t, x) X(std::int32_t, y)
//   BRUMAK_RECORD(Point, POINT_FIELDS)
//
// declares `struct Point { std::int32_t x{}; std::int32_t y{}; ... }` (every field value-initialised)
// with `Point::for_each_field(self, f)` calling `f("x", self.x)` then `f("y", self.y)`.
// Types with commas need an alias (using Vec3i = std::array<std::int32_t, 3>).
// BRUMAK_RECORD_BODY(...) puts the same inside a struct whose head is written by hand (for
// records that also carry member functions).

#define BRUMAK_RECORD_FIELD_DECL(type, name) type name{};
#define BRUMAK_RECORD_FIELD_VISIT(type, name) f(#name, self.name);

#define BRUMAK_RECORD_BODY(Name, FIELDS)                              \
    FIELDS(BRUMAK_RECORD_FIELD_DECL)                                  \
    static constexpr const char* record_name = #Name;                 \
    template <class Self, class F>                                    \
    static void for_each_field(Self& self, F&& f) {                   \
        FIELDS(BRUMAK_RECORD_FIELD_VISIT)                             \
    }                                                                 \
    bool operator==(const Name&) const = default;

#define BRUMAK_RECORD(Name, FIELDS)       \
    struct Name {                         \
        BRUMAK_RECORD_BODY(Name, FIELDS)  \
    };

namespace util {
template <class T>
concept Record = requires { T::record_name; };
}  // namespace util
