#include "loader/chd.hpp"

namespace loader::chd {

struct Chd::State {
    ImageFile file;
};

Chd::Chd(std::unique_ptr<State> state) : state_(std::move(state)) {}
Chd::Chd(Chd&&) noexcept = default;
Chd& Chd::operator=(Chd&&) noexcept = default;
Chd::~Chd() = default;

util::Result<Chd> Chd::open(ImageFile) { return util::fail("CHD images are not supported yet"); }
std::uint32_t Chd::hunk_bytes() const { return 0; }
std::uint32_t Chd::hunk_count() const { return 0; }
util::Result<void> Chd::read_hunk(std::uint32_t, std::span<std::uint8_t>) { return util::fail("hunk out of range"); }

}  // namespace loader::chd
