#version 450
// The speedometer's needle: a kite between four corners in the node's unit square, lit on one
// side of its spine and shaded on the other, every edge smoothed over about one screen pixel.

layout(set = 1, binding = 0) uniform Needle {
    vec2 tip;
    vec2 tail;
    vec2 bright_side;
    vec2 dark_side;
} u;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

float edge(vec2 a, vec2 b, vec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

float coverage(float e) {
    float w = length(vec2(dFdx(e), dFdy(e)));
    return clamp(e / max(w, 1e-8) + 0.5, 0.0, 1.0);
}

// Barycentric mix over (a, b, c) at p; outside the triangle it extrapolates.
vec3 shade(vec2 a, vec2 b, vec2 c, vec3 ca, vec3 cb, vec3 cc, vec2 p) {
    float area = edge(a, b, c);
    return (edge(b, c, p) * ca + edge(c, a, p) * cb + edge(a, b, p) * cc) / area;
}

vec3 to_linear(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

void main() {
    vec2 p = in_uv;
    float alpha = min(min(coverage(edge(u.tip, u.bright_side, p)), coverage(edge(u.bright_side, u.tail, p))),
                      min(coverage(edge(u.tail, u.dark_side, p)), coverage(edge(u.dark_side, u.tip, p))));
    // The colours interpolate in sRGB as the console's did.
    vec3 bright = shade(u.tip, u.tail, u.bright_side, vec3(1.0), vec3(156.0, 105.0, 0.0) / 255.0,
                        vec3(1.0, 1.0, 0.0), p);
    vec3 dark = shade(u.tip, u.tail, u.dark_side, vec3(91.0, 91.0, 0.0) / 255.0, vec3(50.0, 43.0, 1.0) / 255.0,
                      vec3(255.0, 187.0, 0.0) / 255.0, p);
    vec3 c = mix(bright, dark, coverage(edge(u.tip, u.tail, p)));
    out_color = vec4(to_linear(c), alpha);
}
