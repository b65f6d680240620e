/*
 * Turns shapes into coloured line segments and keeps them in groups looked up by name. Strips,
 * circles and spheres are broken down into plain segments appended to one vector, so they keep the
 * order of the calls. Segments pile up until the group is cleared or its vector is moved out,
 * while a group's settings outlast both.
 */
#include "engine/render/lines.hpp"

#include <algorithm>
#include <array>

#include <cmath>

#include <glm/geometric.hpp>

namespace engine {

void LineGroup::line(glm::vec3 a, glm::vec3 b, LinearRgba color_a, LinearRgba color_b) {
    LineSegment s;
    s.a = a;
    s.b = b;
    s.color_a = glm::vec4(color_a.r, color_a.g, color_a.b, color_a.a);
    s.color_b = glm::vec4(color_b.r, color_b.g, color_b.b, color_b.a);
    segments.push_back(s);
}

void LineGroup::strip(std::span<const glm::vec3> points, LinearRgba color, bool closed) {
    for (std::size_t i = 1; i < points.size(); ++i) line(points[i - 1], points[i], color);
    // Two points are already joined by the loop; closing them would draw the same segment twice,
    // which shows with alpha blending.
    if (closed && points.size() > 2) line(points.back(), points.front(), color);
}

void LineGroup::circle(glm::vec3 center, glm::vec3 normal, float radius, LinearRgba color) {
    const float len = glm::length(normal);
    // Written as a negation so that a NaN length is turned away along with zero.
    if (!(len > 0.0f)) return;
    const glm::vec3 n = normal / len;
    // Any vector not along n gives the circle's plane.
    const glm::vec3 helper = std::abs(n.y) < 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(1.0f, 0.0f, 0.0f);
    // u carries the radius, and v gets the same length because n is a unit vector at right angles
    // to u. So u * cos + v * sin stays on the circle without further scaling.
    const glm::vec3 u = glm::normalize(glm::cross(n, helper)) * radius;
    const glm::vec3 v = glm::cross(n, u);
    constexpr int SEGMENTS = 32;
    // The unit circle's points, worked out once: tools draw thousands of circles a frame.
    static const std::array<glm::vec2, SEGMENTS + 1> unit = [] {
        std::array<glm::vec2, SEGMENTS + 1> out{};
        // One entry more than there are segments: the last one repeats the angle of the first,
        // which closes the ring without a wrapped index.
        for (int i = 0; i <= SEGMENTS; ++i) {
            const float t = 6.28318530718f * float(i) / float(SEGMENTS);
            out[static_cast<std::size_t>(i)] = {std::cos(t), std::sin(t)};
        }
        return out;
    }();
    const glm::vec4 c(color.r, color.g, color.b, color.a);
    // Reserving the exact size would defeat the vector's doubling: a tool that draws only circles
    // would copy its whole group again for every one.
    if (segments.capacity() - segments.size() < SEGMENTS) segments.reserve(std::max<std::size_t>(2 * segments.capacity(), segments.size() + SEGMENTS));
    // Equals the point for unit[0], which is (1, 0), so the loop can start at 1.
    glm::vec3 prev = center + u;
    for (std::size_t i = 1; i <= SEGMENTS; ++i) {
        const glm::vec3 p = center + u * unit[i].x + v * unit[i].y;
        LineSegment s;
        s.a = prev;
        s.b = p;
        s.color_a = c;
        s.color_b = c;
        segments.push_back(s);
        prev = p;
    }
}

void LineGroup::sphere(glm::vec3 center, float radius, LinearRgba color) {
    circle(center, {1.0f, 0.0f, 0.0f}, radius, color);
    circle(center, {0.0f, 1.0f, 0.0f}, radius, color);
    circle(center, {0.0f, 0.0f, 1.0f}, radius, color);
}

LineGroup& Lines::group(std::string_view name) {
    auto it = named_.find(name);
    // The lookup takes the string_view as it is; a std::string is made only for a new group. Map
    // nodes don't move, so the returned reference survives later additions.
    if (it == named_.end()) it = named_.emplace(std::string(name), LineGroup{}).first;
    return it->second;
}

const LineGroup* Lines::find(std::string_view name) const {
    auto it = named_.find(name);
    return it == named_.end() ? nullptr : &it->second;
}

void Lines::clear() {
    default_.segments.clear();
    for (auto& [name, g] : named_) g.segments.clear();
}

}  // namespace engine
