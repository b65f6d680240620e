#version 450
// The built-in UI quad: texture x colour. The colour is not clamped (tints above 1 brighten); the
// target clamps what it stores.

layout(set = 0, binding = 0) uniform sampler2D quad_texture;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = texture(quad_texture, in_uv) * in_color;
}
