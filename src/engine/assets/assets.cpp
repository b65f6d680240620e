/*
 * Draws every store's asset ids from one atomic counter, starting at 1.
 */
#include "engine/assets/assets.hpp"

#include <atomic>

namespace engine::detail {

std::uint64_t next_asset_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace engine::detail
