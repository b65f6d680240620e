#version 450
// The minimap's picture, unchanged: the pipeline blends it premultiplied, so opaque texels cover
// what lies behind and texels of alpha 0 add their colour to it.

layout(set = 1, binding = 1) uniform sampler2D picture;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main() { out_color = texture(picture, in_uv); }
