#version 450
// The standard material's vertex stage: separate streams, one matrix from mesh to clip space.

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in vec2 in_uv;

layout(push_constant) uniform Draw {
    mat4 clip_from_local;
    vec4 base_color;
} draw;

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;

void main() {
    gl_Position = draw.clip_from_local * vec4(in_position, 1.0);
    out_color = in_color;
    out_uv = in_uv;
}
