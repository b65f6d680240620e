#version 450
// Shows the quad's coordinates, and a colour from the uniform block in the last quarter.
layout(set = 1, binding = 0) uniform Params {
    vec4 tint;
} params;
layout(set = 1, binding = 1) uniform sampler2D unused;
layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = in_uv.x > 0.75 ? params.tint : vec4(in_uv, 0.0, 1.0);
}
