#version 450
// The loading screen's waving checkered flag: one ray per pixel from the fixed camera, marched to
// where it meets the flag's surface (columns of the wave, plus a ripple), then the checker of
// 4 x 4 quads shaded by the column's light.

layout(set = 1, binding = 0) uniform Flag {
    vec4 columns[88];  // x: depth, y: light
    mat4 unproject;
    vec4 flag;    // x: flag-space x of column 0, y: ripple angle, z: trailing column, w: cover
    vec4 screen;  // xy: node size (logical), zw: one console pixel (logical)
} u;

layout(location = 0) in vec4 in_color;
layout(location = 1) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

const float FIRST_COLUMN = -40.0;
const float LAST_COLUMN = 47.0;
const float TOP_ROW = -32.0;
const float BOTTOM_ROW = 70.0;
const float NEAR_DEPTH = 630.0;
const float FAR_DEPTH = 870.0;
const int MARCH_STEPS = 24;
const int BISECTIONS = 6;

// sin(a x 2 pi / 4096) x 4096. Software renderers reduce large arguments of sin() slowly, and the
// march calls this on every step: the angle is folded into a quarter turn here and the sine taken
// by its series to the 9th power, within 4e-6 of the exact value, as close as sin() itself.
float sine(float a) {
    float t = a * (1.0 / 4096.0);
    t -= floor(t + 0.5);
    float x = t > 0.25 ? 0.5 - t : (t < -0.25 ? -0.5 - t : t);
    float z = x * 6.2831855;
    float z2 = z * z;
    float p = 1.0 + z2 * (-1.0 / 6.0 + z2 * (1.0 / 120.0 + z2 * (-1.0 / 5040.0 + z2 * (1.0 / 362880.0))));
    return z * p * 4096.0;
}

vec2 grid_of(vec3 p) {
    return vec2((p.x - u.flag.x) / 100.0, (p.y + 910.0) / 94.0);
}

vec2 column_at(float c) {
    float i = clamp(c - FIRST_COLUMN, 0.0, 87.0);
    float i0 = floor(i);
    float i1 = min(i0 + 1.0, 87.0);
    return mix(u.columns[int(i0)].xy, u.columns[int(i1)].xy, i - i0);
}

float depth_at(vec3 p) {
    vec2 g = grid_of(p);
    float ripple = (sine(u.flag.y + 256.0 * (g.x + 40.0) + 300.0 * g.y) + 4095.0) * 32.0 / 8192.0;
    return column_at(g.x).x + ripple;
}

float square_wave(float v, float w) {
    float sign_of = mod(floor(v), 2.0) == 0.0 ? 1.0 : -1.0;
    return sign_of * clamp(min(fract(v), 1.0 - fract(v)) / w * 2.0, 0.0, 1.0);
}

float srgb_to_linear(float c) {
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

void main() {
    vec2 r = (in_uv * u.screen.xy - u.screen.xy / 2.0) / u.screen.zw;
    vec3 d = (u.unproject * vec4(r / 256.0, 1.0, 0.0)).xyz;
    bool ahead = d.z > 0.0;
    float dz = ahead ? d.z : 1.0;
    float s0 = NEAR_DEPTH / dz;
    float s1 = FAR_DEPTH / dz;
    float lo = s0;
    float hi = s1;
    bool found = false;
    for (int k = 1; k <= MARCH_STEPS; ++k) {
        float s = s0 + (s1 - s0) * float(k) / float(MARCH_STEPS);
        if (s * dz - depth_at(s * d) >= 0.0) {
            hi = s;
            found = true;
            break;
        }
        lo = s;
    }
    if (found) {
        for (int k = 0; k < BISECTIONS; ++k) {
            float s = (lo + hi) / 2.0;
            if (s * dz - depth_at(s * d) >= 0.0) hi = s;
            else lo = s;
        }
    }
    vec2 g = grid_of(hi * d);

    // Derivatives before any branch on the hit, so that neighbouring pixels agree.
    vec2 q = vec2((g.x + 1.0) / 4.0, g.y / 4.0);
    vec2 w = max(abs(dFdx(q)) + abs(dFdy(q)), vec2(0.0001));
    float dark = 0.5 - 0.5 * square_wave(q.x, w.x) * square_wave(q.y, w.y);

    bool on_flag = ahead && g.x >= u.flag.z && g.x <= LAST_COLUMN && g.y >= TOP_ROW && g.y <= BOTTOM_ROW;
    float shade;
    float alpha;
    if (on_flag) {
        float l = column_at(g.x).y;
        float light_shade = (130.0 * l + 255.0 * (8192.0 - l)) / 8192.0;
        float dark_shade = (105.0 * l + 160.0 * (8192.0 - l)) / 8192.0;
        shade = mix(light_shade, dark_shade, dark);
        alpha = 1.0;
    } else {
        shade = 162.5;
        alpha = u.flag.w;
    }
    float c = srgb_to_linear(clamp(shade / 255.0, 0.0, 1.0));
    out_color = vec4(c, c, c, alpha);
}
