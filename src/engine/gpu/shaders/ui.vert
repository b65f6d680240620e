#version 450
// UI quads: positions in physical pixels of the target, top-left origin.

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;

layout(push_constant) uniform Ui {
    vec2 target_size;
} ui;

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;

void main() {
    gl_Position = vec4(in_position / ui.target_size * 2.0 - 1.0, 0.0, 1.0);
    out_color = in_color;
    out_uv = in_uv;
}
