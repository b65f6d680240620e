#pragma once
// Settings of the level scene that outlive every rebuild.
namespace client::resources {

// The four switches of the level mesh: hidden blocks and faces drawn too, back faces culled, the
// second vertex-colour set ("lo") instead of the first ("hi"), the crates' depth fix-up.
struct MeshOptions {
    bool hidden = false;
    bool cull = true;
    bool colors = false;
    bool crate_fixup = true;
    bool operator==(const MeshOptions&) const = default;
};

// Depth bias of the weapon crates' materials.
struct CrateBias {
    float bias = 100000.0f;
};

}  // namespace client::resources
