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

// The curve's power part as a polynomial in the fourth root of c, which is smooth over the part's
// range (c from 0.0031308 to 1, the root from 0.2365 to 1): within 2.2e-6 of 1.055 c^(1/2.4) - 0.055,
// far below half a step of the stored 8 bits, for two square roots and six multiply-adds where the
// software driver's pow costs a logarithm and an exponential per channel, a fifth of the pass.
vec3 to_srgb(vec3 c) {
    vec3 r = sqrt(sqrt(c));
    vec3 p = vec3(0.0617343075);
    p = p * r - 0.294247637;
    p = p * r + 0.621002284;
    p = p * r - 0.825280017;
    p = p * r + 1.35457265;
    p = p * r + 0.141958263;
    p = p * r - 0.0597390114;
    return mix(p, 12.92 * c, lessThanEqual(c, vec3(0.0031308)));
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
