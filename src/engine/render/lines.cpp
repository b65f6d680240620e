#include "engine/render/lines.hpp"

namespace engine {

void LineGroup::line(glm::vec3 a, glm::vec3 b, LinearRgba color_a, LinearRgba color_b) {
    LineSegment s;
    s.a = a;
    s.b = b;
    s.color_a = glm::vec4(color_a.r, color_a.g, color_a.b, color_a.a);
    s.color_b = glm::vec4(color_b.r, color_b.g, color_b.b, color_b.a);
    segments.push_back(s);
}

LineGroup& Lines::group(std::string_view name) {
    auto it = named_.find(name);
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
