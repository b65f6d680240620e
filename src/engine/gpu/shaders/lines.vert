#version 450
// Immediate-mode lines: one instance per segment, six vertices making a quad of the segment's
// width in pixels around its projection. Ends behind the camera are moved onto the segment's
// visible part first, so a line passing beside the viewer keeps its direction on screen.

layout(location = 0) in vec3 in_a;
layout(location = 1) in vec3 in_b;
layout(location = 2) in vec4 in_color_a;
layout(location = 3) in vec4 in_color_b;

layout(push_constant) uniform Draw {
    mat4 clip_from_world;
    vec2 viewport;  // physical pixels
    float width;    // physical pixels
} draw;

layout(location = 0) out vec4 out_color;

const int CORNER[6] = int[](0, 2, 1, 1, 2, 3);
const float NEAR_W = 1e-5;

void main() {
    const int corner = CORNER[gl_VertexIndex];
    vec4 pa = draw.clip_from_world * vec4(in_a, 1.0);
    vec4 pb = draw.clip_from_world * vec4(in_b, 1.0);
    vec4 ca = in_color_a;
    vec4 cb = in_color_b;
    if (pa.w < NEAR_W && pb.w < NEAR_W) {
        gl_Position = vec4(2.0, 2.0, 0.0, 1.0);  // wholly behind: outside the view
        out_color = vec4(0.0);
        return;
    }
    if (pa.w < NEAR_W) {
        const float t = (NEAR_W - pa.w) / (pb.w - pa.w);
        pa = mix(pa, pb, t);
        ca = mix(ca, cb, t);
    } else if (pb.w < NEAR_W) {
        const float t = (NEAR_W - pb.w) / (pa.w - pb.w);
        pb = mix(pb, pa, t);
        cb = mix(cb, ca, t);
    }
    const vec2 half_size = draw.viewport * 0.5;
    const vec2 sa = pa.xy / pa.w * half_size;
    const vec2 sb = pb.xy / pb.w * half_size;
    vec2 dir = sb - sa;
    const float len = length(dir);
    dir = len > 0.0 ? dir / len : vec2(1.0, 0.0);
    const vec2 normal = vec2(-dir.y, dir.x);
    const bool at_b = corner >= 2;
    const float side = (corner & 1) == 1 ? 0.5 : -0.5;
    vec4 p = at_b ? pb : pa;
    p.xy += normal * side * draw.width / half_size * p.w;
    gl_Position = p;
    out_color = at_b ? cb : ca;
}
