#pragma once
// The race's debug text: the canonical text form of the simulation state that peers hash and
// compare. Every byte of it is part of the contract between peers (record names, field order,
// integer widths, separators), so there is exactly one printer, driven by the field lists that
// also declare the records (util/record.hpp).
//
// Printed forms, by type:
//   integers (8-bit ones included)   decimal, '-' before a negative value
//   bool                             true / false
//   record                           Name { a: 1, b: 2 }
//   std::array, std::vector          [1, 2, 3]   ([] when empty)
//   std::optional                    None / Some(value)
//   std::pair                        (first, second)
//   enum with debug_name(e) (ADL)    the variant's name
//   type with visit_debug (below)    Name, Name(value) or Name { fields }
//
// A sum type whose variants carry values declares `static constexpr bool debug_variant = true`
// and a member `template <class F> void visit_debug(F&& f) const` that calls exactly one of
//   f(std::string_view name)                  a variant without fields: Name
//   f(std::string_view name, const V& value)  one unnamed value:        Name(value)
//   f(const R& record)                        named fields: R is a record named as the variant.
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/fnv1a.hpp"
#include "util/int.hpp"
#include "util/record.hpp"

namespace race {

// A piece of text that never changes (a record's name, a field's name and the separators around
// it), with its FNV-1a fold precomputed. Folding a byte only reads the state's low byte before the
// multiplication, so a whole text maps any state h to h * P^n + add[h & 0xFF]: one step in place
// of n dependent multiplications, and the same 64-bit FNV-1a result.
class ConstText {
public:
    explicit ConstText(std::string text);
    std::string_view text() const { return text_; }
    std::uint64_t fold(std::uint64_t h) const { return h * mul_ + add_[h & 0xFF]; }

private:
    std::string text_;
    std::uint64_t mul_ = 1;
    std::array<std::uint64_t, 256> add_{};
};

// The sink of the state hash: folds every byte into a 64-bit FNV-1a state and keeps nothing else,
// so hashing a race allocates nothing whatever its size.
class HashWriter {
public:
    static constexpr bool folds_constants = true;

    void write_const(const ConstText& text) { state_ = text.fold(state_); }

    void write(std::string_view text) {
        std::uint64_t h = state_;
        for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * util::FNV1A_PRIME;
        state_ = h;
    }
    void put(char c) { state_ = (state_ ^ static_cast<std::uint8_t>(c)) * util::FNV1A_PRIME; }
    std::uint64_t finish() const { return state_; }

private:
    std::uint64_t state_ = util::FNV1A_OFFSET;
};

// A sink that keeps the text, for the debug commands and for tests that compare whole texts.
class TextWriter {
public:
    void write_const(const ConstText& text) { text_.append(text.text()); }
    void write(std::string_view text) { text_.append(text); }
    void put(char c) { text_.push_back(c); }
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

template <class W>
concept DebugSink = requires(W& w, std::string_view s, char c) {
    w.write(s);
    w.put(c);
};

template <class T>
concept DebugEnum = std::is_enum_v<T> && requires(T e) {
    { debug_name(e) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept DebugVariant = requires { requires T::debug_variant; };

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStdPair : std::false_type {};
template <class A, class B>
struct IsStdPair<std::pair<A, B>> : std::true_type {};

template <DebugSink W, class T>
void write_debug(W& w, const T& value);

template <DebugSink W, util::FixedInt T>
void write_integer(W& w, T value) {
    // Most values of a race are single digits.
    if (value >= 0 && value <= 9) {
        w.put(static_cast<char>('0' + static_cast<int>(value)));
        return;
    }
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold every 64-bit value
    w.write(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

template <DebugSink W>
void write_const(W& w, const ConstText& text) {
    if constexpr (requires { w.write_const(text); }) w.write_const(text);
    else w.write(text.text());
}

// The constant pieces of a record's form: "Name { a: ", ", b: ", ... and " }".
struct RecordTexts {
    std::vector<ConstText> prefixes;  // one per field
    ConstText close{" }"};
};

template <util::Record R>
const RecordTexts& record_texts() {
    static const RecordTexts texts = [] {
        RecordTexts t;
        R probe{};
        R::for_each_field(probe, [&](const char* name, const auto&) {
            std::string prefix = t.prefixes.empty() ? std::string(R::record_name) + " { " : std::string(", ");
            prefix += name;
            prefix += ": ";
            t.prefixes.emplace_back(std::move(prefix));
        });
        return t;
    }();
    return texts;
}

template <class T>
std::string debug_text(const T& value);

// A sink that folds constant texts in one step (the hash); building a text never takes this path.
template <class W>
concept FoldingSink = requires { requires W::folds_constants; };

// Records that often stand at one of a few values print the same text every time: such a value's
// whole text is folded in one step. All zero is one such value for every record; a record type
// offers others through `known_debug_values(const R*)`, found by argument-dependent lookup.
template <util::Record R>
std::span<const R> known_values() {
    if constexpr (requires(const R* p) {
                      { known_debug_values(p) } -> std::convertible_to<std::span<const R>>;
                  }) {
        return known_debug_values(static_cast<const R*>(nullptr));
    } else {
        return {};
    }
}

template <util::Record R>
const ConstText& zero_text() {
    static const ConstText text{debug_text(R{})};
    return text;
}

template <util::Record R>
const ConstText& known_text(std::size_t i) {
    static const std::vector<ConstText> texts = [] {
        std::vector<ConstText> t;
        for (const R& v : known_values<R>()) t.emplace_back(debug_text(v));
        return t;
    }();
    return texts[i];
}

template <DebugSink W, util::Record R>
void write_record(W& w, const R& record) {
    if constexpr (FoldingSink<W> && std::equality_comparable<R>) {
        if (record == R{}) {
            w.write_const(zero_text<R>());
            return;
        }
        const std::span<const R> known = known_values<R>();
        for (std::size_t i = 0; i < known.size(); ++i) {
            if (record == known[i]) {
                w.write_const(known_text<R>(i));
                return;
            }
        }
    }
    const RecordTexts& texts = record_texts<R>();
    std::size_t i = 0;
    R::for_each_field(record, [&](const char*, const auto& field) {
        write_const(w, texts.prefixes[i]);
        ++i;
        write_debug(w, field);
    });
    write_const(w, texts.close);
}

template <DebugSink W, class Range>
void write_list(W& w, const Range& items) {
    w.put('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) w.write(", ");
        first = false;
        write_debug(w, item);
    }
    w.put(']');
}

template <DebugSink W, class T>
void write_debug(W& w, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        static const ConstText yes{"true"};
        static const ConstText no{"false"};
        write_const(w, value ? yes : no);
    } else if constexpr (util::FixedInt<T>) {
        write_integer(w, value);
    } else if constexpr (DebugEnum<T>) {
        w.write(std::string_view(debug_name(value)));
    } else if constexpr (DebugVariant<T>) {
        value.visit_debug([&](const auto&... parts) {
            static_assert(sizeof...(parts) == 1 || sizeof...(parts) == 2);
            if constexpr (sizeof...(parts) == 2) {
                const auto& [name, inner] = std::forward_as_tuple(parts...);
                w.write(std::string_view(name));
                w.put('(');
                write_debug(w, inner);
                w.put(')');
            } else {
                const auto& only = std::get<0>(std::forward_as_tuple(parts...));
                if constexpr (util::Record<std::remove_cvref_t<decltype(only)>>) {
                    write_record(w, only);
                } else {
                    w.write(std::string_view(only));
                }
            }
        });
    } else if constexpr (util::Record<T>) {
        write_record(w, value);
    } else if constexpr (IsStdArray<T>::value || IsStdVector<T>::value) {
        write_list(w, value);
    } else if constexpr (IsStdOptional<T>::value) {
        static const ConstText some{"Some("};
        static const ConstText none{"None"};
        if (value) {
            write_const(w, some);
            write_debug(w, *value);
            w.put(')');
        } else {
            write_const(w, none);
        }
    } else if constexpr (IsStdPair<T>::value) {
        w.put('(');
        write_debug(w, value.first);
        w.write(", ");
        write_debug(w, value.second);
        w.put(')');
    } else {
        static_assert(sizeof(T) == 0, "no debug form for this type");
    }
}

// The debug form of one value as a string (debug commands, tests).
template <class T>
std::string debug_text(const T& value) {
    TextWriter w;
    write_debug(w, value);
    return w.take();
}

// FNV-1a of the debug form of one value, as the state hash folds it.
template <class T>
std::uint64_t debug_hash(const T& value) {
    HashWriter w;
    write_debug(w, value);
    return w.finish();
}

}  // namespace race
