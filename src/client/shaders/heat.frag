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

// 1: every lens is a fan, each ring's point i on one ray from the centre and the inner rings
// within the outer one (as a lens of the world is whose radii shrink inwards, its rings lying in
// a plane square to the view), so a point can only be in the three triangles of the sector between
// the two rays round it; 0: any lens, every triangle tried.
layout(constant_id = 0) const uint FANS = 0u;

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

float depth_at(vec2 q) {
    return textureLod(depth_texture, q, 0.0).r;
}

// p inside the triangle (da, db, dc) maps to the same place in (sa, sb, sc); else `otherwise`.
// `slack` lets p's weights of db and dc be that much below 0.
vec2 warp_tri(vec2 p, vec2 da, vec2 db, vec2 dc, vec2 sa, vec2 sb, vec2 sc, vec2 otherwise, vec2 slack) {
    vec2 e = db - da;
    vec2 g = dc - da;
    vec2 h = p - da;
    float det = e.x * g.y - g.x * e.y;
    if (abs(det) < 1e-12) return otherwise;
    float v = (h.x * g.y - g.x * h.y) / det;
    float w = (e.x * h.y - h.x * e.y) / det;
    float u = 1.0 - v - w;
    if (u >= 0.0 && v >= -slack.x && w >= -slack.y) return sa * u + sb * v + sc * w;
    return otherwise;
}

// One sector's three triangles, later ones winning. `slack` is let through across the edges on
// the sector's two rays only: those of the first triangle facing its second and third corners,
// those of the others facing their second.
vec2 warp_sector(vec2 p, vec2 c, vec2 da, vec2 db, vec2 fa, vec2 fb, vec2 oa, vec2 ob, bool outer_first, vec2 q,
                 float slack) {
    q = warp_tri(p, c, da, db, c, fa, fb, q, vec2(slack));
    vec2 p1, p2, p3, p4, q1, q2, q3, q4;
    if (outer_first) {
        p1 = oa; p2 = ob; p3 = da; p4 = db;
        q1 = oa; q2 = ob; q3 = fa; q4 = fb;
    } else {
        p1 = da; p2 = db; p3 = oa; p4 = ob;
        q1 = fa; q2 = fb; q3 = oa; q4 = ob;
    }
    q = warp_tri(p, p1, p2, p3, q1, q2, q3, q, vec2(slack, 0.0));
    return warp_tri(p, p2, p3, p4, q2, q3, q4, q, vec2(slack, 0.0));
}

vec2 warp_every_triangle(vec2 p, uint lens, vec2 c) {
    vec2 q = p;
    for (int s = 0; s < 8; ++s) {
        uint a = SECTORS[s][0], b = SECTORS[s][1];
        q = warp_sector(p, c, ring(lens, SECTORS[s][2], a), ring(lens, SECTORS[s][3], b), ring(lens, SECTORS[s][4], a),
                        ring(lens, SECTORS[s][5], b), ring(lens, 0u, a), ring(lens, 0u, b), SECTORS[s][6] != 0u, q, 0.0);
    }
    return q;
}

// A fan's sector s lies between the rays through its outer ring's points s and s + 1, and no
// other sector's triangles reach into it. Its inner points stand on those rays only to within
// rounding, so a point of the sector may be a hair outside its triangles' edges along the rays:
// it is let through there, where the warp is the same on both sides.
// Each point a lens's pixels read is a load of its own, so the sector is found with as few as
// can be: the quarter between the outer points 0, 2, 4 and 6 first (each turns less than half
// round), then the side of the odd point between.
vec2 warp_fan(vec2 p, uint lens, vec2 c) {
    vec2 q = p - c;
    vec2 even[4];
    float side[4];
    for (uint k = 0u; k < 4u; ++k) {
        even[k] = ring(lens, 0u, 2u * k);
        vec2 d = even[k] - c;
        side[k] = d.x * q.y - d.y * q.x;
    }
    vec2 d0 = even[0] - c, d1 = even[1] - c;
    float turn = d0.x * d1.y - d0.y * d1.x < 0.0 ? -1.0 : 1.0;
    uint quarter = 4u;
    for (uint k = 0u; k < 4u; ++k) {
        if (turn * side[k] >= 0.0 && turn * side[(k + 1u) % 4u] < 0.0) quarter = k;
    }
    if (quarter == 4u) return p;  // the centre
    vec2 odd = ring(lens, 0u, 2u * quarter + 1u);
    vec2 before = even[0], after = even[1];
    for (uint k = 1u; k < 4u; ++k) {
        if (quarter == k) {
            before = even[k];
            after = even[(k + 1u) % 4u];
        }
    }
    vec2 m = odd - c;
    bool later = turn * (m.x * q.y - m.y * q.x) >= 0.0;
    uint s = 2u * quarter + (later ? 1u : 0u);
    vec2 even_ray = later ? after : before;
    // The sector's row of SECTORS, one nibble per sector.
    uint shift = 4u * s;
    uint a = (0x77653211u >> shift) & 15u, b = (0x06544320u >> shift) & 15u;
    uint draw_a = (0x11112222u >> shift) & 15u, draw_b = (0x21122222u >> shift) & 15u;
    uint from_a = (0x22221111u >> shift) & 15u, from_b = (0x12211111u >> shift) & 15u;
    uint outer_first = s >> 2u;
    vec2 oa = (a & 1u) != 0u ? odd : even_ray;
    vec2 ob = (b & 1u) != 0u ? odd : even_ray;
    return warp_sector(p, c, ring(lens, draw_a, a), ring(lens, draw_b, b), ring(lens, from_a, a), ring(lens, from_b, b),
                       oa, ob, outer_first != 0u, p, 0.05);
}

// p in the lens's box.
vec2 warp_lens(vec2 p, uint lens, vec2 c) {
    return FANS == 1u ? warp_fan(p, lens, c) : warp_every_triangle(p, lens, c);
}

// Bit i: the box of lens i holds q. The lenses are gone through by constant indices, so each box
// is loaded once for all the pixels shaded together.
uint boxes_holding(vec2 q, uint count) {
    uint m = 0u;
    for (uint lens = 0u; lens < LENSES; ++lens) {
        vec4 box = heat.points[lens * PER_LENS];
        bool inside = lens < count && q.x >= box.x && q.y >= box.y && q.x <= box.z && q.y <= box.w;
        if (inside) m |= 1u << lens;
    }
    return m;
}

void main() {
    vec2 uv = gl_FragCoord.xy / vec2(textureSize(picture, 0));
    uint count = min(heat.count, LENSES);
    // The nearest lens (the last) is looked through first; each farther one sees what the nearer
    // ones left. A lens whose box does not hold the point leaves it where it is, so only those
    // whose box holds it are warped through (and need not test it again): the loop runs as often
    // as some pixel shaded with this one needs, and tests at its end, so that it does not go round
    // once more with nothing left.
    // What is nearer than a lens is in front of it; the depth where the point is now is kept, so
    // a lens reads only the depth where it would take the point.
    uint m = boxes_holding(uv, count);
    if (m != 0u) {
        float here = depth_at(uv);
        do {
            uint lens = uint(findMSB(m));
            // The centre: (x, y, strength, depth).
            vec4 centre = heat.points[lens * PER_LENS + 1u];
            vec2 warped = warp_lens(uv, lens, centre.xy);
            if (!all(equal(warped, uv)) && !(here > centre.w)) {
                vec2 source = uv + (warped - uv) * centre.z;
                float there = depth_at(source);
                if (!(there > centre.w)) {
                    uv = source;
                    here = there;
                }
            }
            m = boxes_holding(uv, count) & ((1u << lens) - 1u);
        } while (m != 0u);
    }
    out_color = texture(picture, uv);
}
