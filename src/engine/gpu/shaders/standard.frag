#version 450
// The standard material is unlit: base colour x texture x vertex colour. The blend mode is baked
// into each pipeline; only the alpha handling differs here.

layout(constant_id = 0) const uint MODE = 0;  // 0 opaque, 1 alpha mask, 2 transparent
const uint MODE_OPAQUE = 0;
const uint MODE_MASK = 1;

layout(set = 0, binding = 0) uniform sampler2D base_texture;

layout(push_constant) uniform Draw {
    mat4 clip_from_local;
    vec4 base_color;
} draw;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;

layout(location = 0) out vec4 out_color;

void main() {
    vec4 color = draw.base_color * texture(base_texture, in_uv) * in_color;
    if (MODE == MODE_MASK) {
        if (color.a < 0.5) {
            discard;
        }
        color.a = 1.0;
    } else if (MODE == MODE_OPAQUE) {
        color.a = 1.0;
    }
    out_color = color;
}
