#include "race/debug_text.hpp"

namespace race {

ConstText::ConstText(std::string text) : text_(std::move(text)) {
    for (std::size_t i = 0; i < text_.size(); ++i) mul_ *= util::FNV1A_PRIME;
    // A state whose low byte is lo ends as lo * P^n + add[lo]; the bytes above it only ride along
    // the multiplications.
    for (std::uint64_t lo = 0; lo < 256; ++lo) {
        std::uint64_t h = lo;
        for (char c : text_) h = (h ^ static_cast<std::uint8_t>(c)) * util::FNV1A_PRIME;
        add_[lo] = h - lo * mul_;
    }
}

}  // namespace race

