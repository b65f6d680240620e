#include "client/common/subtract.hpp"

namespace client::subtract {

engine::Material extend(engine::Material standard, Subtract) {
    // The engine's subtract blend state is the one every colour target of this material uses;
    // whatever blend the standard part asked for is replaced.
    standard.blend = engine::BlendMode::Subtract;
    return standard;
}

}  // namespace client::subtract
