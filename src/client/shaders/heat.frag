#version 450
// The heat shimmer's lenses. Each lens is three octagons round a centre; the triangles between them
// show the picture from other places than they cover: the right half squeezes the middle (ring 1's
// picture over ring 2), the left half spreads it (ring 2's over ring 1), and the two left sectors
// next to the vertical twist. `strength` takes the picture further than that, and what is nearer
// than a lens is not warped by it.

layout(set = 0, binding = 0) uniform sampler2D picture;
layout(set = 0, binding = 1, std140) uniform Heat {
    uint count;
    vec4 points[312];
} heat;
layout(set = 0, binding = 3) uniform sampler2D depth_texture;

layout(location = 0) out vec4 out_color;

const uint PER_LENS = 26u;
const uint LENSES = 12u;
// Per sector: a, b, draw_a, draw_b, from_a, from_b, outer_first.
const uint SECTORS[8][7] = uint[8][7](
    uint[7](1u, 0u, 2u, 2u, 1u, 1u, 0u), uint[7](1u, 2u, 2u, 2u, 1u, 1u, 0u),
    uint[7](2u, 3u, 2u, 2u, 1u, 1u, 0u), uint[7](3u, 4u, 2u, 2u, 1u, 1u, 0u),
    uint[7](5u, 4u, 1u, 2u, 2u, 1u, 1u), uint[7](6u, 5u, 1u, 1u, 2u, 2u, 1u),
    uint[7](7u, 6u, 1u, 1u, 2u, 2u, 1u), uint[7](7u, 0u, 1u, 2u, 2u, 1u, 1u));

vec2 ring(uint lens, uint r, uint i) {
    return heat.points[lens * PER_LENS + 2u + 8u * r + i].xy;
}

bool in_front(vec2 q, uint lens) {
    return textureLod(depth_texture, q, 0.0).r > heat.points[lens * PER_LENS + 1u].w;
}

// p inside the triangle (da, db, dc) maps to the same place in (sa, sb, sc); else `otherwise`.
vec2 warp_tri(vec2 p, vec2 da, vec2 db, vec2 dc, vec2 sa, vec2 sb, vec2 sc, vec2 otherwise) {
    vec2 e = db - da;
    vec2 g = dc - da;
    vec2 h = p - da;
    float det = e.x * g.y - g.x * e.y;
    if (abs(det) < 1e-12) return otherwise;
    float v = (h.x * g.y - g.x * h.y) / det;
    float w = (e.x * h.y - h.x * e.y) / det;
    float u = 1.0 - v - w;
    if (u >= 0.0 && v >= 0.0 && w >= 0.0) return sa * u + sb * v + sc * w;
    return otherwise;
}

vec2 warp_lens(vec2 p, uint lens) {
    vec4 box = heat.points[lens * PER_LENS];
    if (p.x < box.x || p.y < box.y || p.x > box.z || p.y > box.w) return p;
    vec2 c = heat.points[lens * PER_LENS + 1u].xy;
    vec2 q = p;
    for (int s = 0; s < 8; ++s) {
        uint a = SECTORS[s][0], b = SECTORS[s][1];
        vec2 da = ring(lens, SECTORS[s][2], a), db = ring(lens, SECTORS[s][3], b);
        vec2 fa = ring(lens, SECTORS[s][4], a), fb = ring(lens, SECTORS[s][5], b);
        vec2 oa = ring(lens, 0u, a), ob = ring(lens, 0u, b);
        q = warp_tri(p, c, da, db, c, fa, fb, q);
        vec2 p1, p2, p3, p4, q1, q2, q3, q4;
        if (SECTORS[s][6] != 0u) {
            p1 = oa; p2 = ob; p3 = da; p4 = db;
            q1 = oa; q2 = ob; q3 = fa; q4 = fb;
        } else {
            p1 = da; p2 = db; p3 = oa; p4 = ob;
            q1 = fa; q2 = fb; q3 = oa; q4 = ob;
        }
        q = warp_tri(p, p1, p2, p3, q1, q2, q3, q);
        q = warp_tri(p, p2, p3, p4, q2, q3, q4, q);
    }
    return q;
}

// Bit k: the box of the k-th lens looked through holds q. The lenses are gone through by constant
// indices here, so each box is loaded once for all the pixels shaded together.
uint boxes_holding(vec2 q, uint count) {
    uint m = 0u;
    for (uint k = 0u; k < LENSES; ++k) {
        uint lens = k < count ? count - 1u - k : 0u;
        vec4 box = heat.points[lens * PER_LENS];
        bool inside = k < count && q.x >= box.x && q.y >= box.y && q.x <= box.z && q.y <= box.w;
        if (inside) m |= 1u << k;
    }
    return m;
}

void main() {
    vec2 uv = gl_FragCoord.xy / vec2(textureSize(picture, 0));
    uint count = min(heat.count, LENSES);
    // The nearest lens is looked through first; each later one sees what the earlier ones left.
    // A lens whose box does not hold the point leaves it where it is, so only those whose box
    // holds it are warped through: the loop runs as often as some pixel shaded with this one needs,
    // and tests at its end, so that it does not go round once more with nothing left to do.
    uint m = boxes_holding(uv, count);
    if (m != 0u) {
        do {
            uint k = uint(findLSB(m));
            uint lens = count - 1u - k;
            vec2 warped = warp_lens(uv, lens);
            if (!all(equal(warped, uv)) && !in_front(uv, lens)) {
                vec2 source = uv + (warped - uv) * heat.points[lens * PER_LENS + 1u].z;
                if (!in_front(source, lens)) uv = source;
            }
            m = boxes_holding(uv, count) & ~((2u << k) - 1u);
        } while (m != 0u);
    }
    out_color = texture(picture, uv);
}
