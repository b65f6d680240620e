#version 450
// The clock trail: the picture blended with the last one, which is taken from `inset` in from each
// edge (so enlarged about the middle); the blend is on the stored sRGB values, as the console
// blended what its frame buffer held. Mode 3 whites the picture out. The pass reads and writes the
// picture's stored values as they are; the last picture is filtered as linear values, as a sampler
// filters an sRGB picture, and only that is converted.

layout(set = 0, binding = 0) uniform sampler2D picture;
layout(set = 0, binding = 1, std140) uniform Trail {
    uint mode;
    float keep;
    vec2 inset;
} trail;
layout(set = 0, binding = 2) uniform sampler2D history;

layout(location = 0) out vec4 out_color;

vec3 to_srgb(vec3 c) {
    return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, 12.92 * c, lessThanEqual(c, vec3(0.0031308)));
}

void main() {
    if (trail.mode == 3u) {
        out_color = vec4(1.0);
        return;
    }
    // The picture is read at this pixel's own texel, which is what the linear sampler returns at
    // a texel's centre.
    vec2 uv = gl_FragCoord.xy / vec2(textureSize(picture, 0));
    vec3 now = texelFetch(picture, ivec2(gl_FragCoord.xy), 0).rgb;
    vec2 source = trail.inset + uv * (1.0 - 2.0 * trail.inset);
    vec3 before = to_srgb(texture(history, source).rgb);
    out_color = vec4(mix(now, before, trail.keep), 1.0);
}
