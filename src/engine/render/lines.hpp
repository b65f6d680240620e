#pragma once
// Immediate-mode lines: systems add segments every frame and they are drawn once, then dropped.
// Segments go to named groups; each group has a switch, a width in logical pixels of the camera's
// target and a render layer. The unnamed default group is drawn by every perspective camera.
// A segment is a screen-space quad built in the vertex shader (no wide-line device feature),
// alpha-blended, depth-tested against the meshes, and writes no depth.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/render/camera.hpp"
#include "engine/render/color.hpp"

namespace engine {

// The GPU layout of one segment: both ends and their linear colours with alpha.
struct LineSegment {
    glm::vec3 a{0.0f};
    float pad0 = 0.0f;
    glm::vec3 b{0.0f};
    float pad1 = 0.0f;
    glm::vec4 color_a{1.0f};
    glm::vec4 color_b{1.0f};
};

struct LineConfig {
    bool enabled = true;
    float width = 2.0f;  // logical pixels
    // Named groups: the layer whose cameras draw them. The default group ignores it.
    unsigned layer = 0;
};

struct LineGroup {
    LineConfig config;
    std::vector<LineSegment> segments;

    void line(glm::vec3 a, glm::vec3 b, LinearRgba color_a, LinearRgba color_b);
    void line(glm::vec3 a, glm::vec3 b, LinearRgba color) { line(a, b, color, color); }
    // Joins the points in order; `closed` adds the segment from the last back to the first.
    void strip(std::span<const glm::vec3> points, LinearRgba color, bool closed = false);
    // A circle of 32 segments around `normal` (need not be unit length; a zero normal draws nothing).
    void circle(glm::vec3 center, glm::vec3 normal, float radius, LinearRgba color);
    // A wire sphere: the three great circles around the axes.
    void sphere(glm::vec3 center, float radius, LinearRgba color);
};

// Resource.
class Lines {
public:
    LineGroup& default_group() { return default_; }
    // The group of that name, made with the default settings on first use.
    LineGroup& group(std::string_view name);
    const LineGroup* find(std::string_view name) const;

    void line(glm::vec3 a, glm::vec3 b, LinearRgba color_a, LinearRgba color_b) { default_.line(a, b, color_a, color_b); }

    // Drops every segment; the groups and their settings stay.
    void clear();

    template <class F>
    void for_each(F&& f) {
        f(std::optional<std::string_view>{}, default_);
        for (auto& [name, g] : named_) f(std::optional<std::string_view>{name}, g);
    }

private:
    LineGroup default_;
    std::map<std::string, LineGroup, std::less<>> named_;
};

}  // namespace engine
