#version 450
// Copies a single-sampled image texel for texel into a multisampled target, so that a camera that
// keeps what is already drawn can draw with more samples than the cameras before it.

layout(set = 0, binding = 0) uniform sampler2D source;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = texelFetch(source, ivec2(gl_FragCoord.xy), 0);
}
