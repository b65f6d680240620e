/*
 * Rebuilds the frame's door views from the door list; a view counts as opened only while its
 * door's hold runs, whereas door_opening covers any raised request.
 */
#include "instance/instances.hpp"

namespace instance {

I16x2 door_normal(const Door& door) { return {door.matrix.m[0][2], door.matrix.m[2][2]}; }

void door_views(const LevelInstances& lists, DoorViews& out) {
    out.views.clear();
    out.door_opening = 0;
    for (const Door& d : lists.doors) {
        if (d.open_request) out.door_opening = 1;
        const I16x2 n = door_normal(d);
        out.views.push_back({d.instance, n[0], n[1], d.pos[0], d.pos[1], d.pos[2], d.hold != 0});
    }
}

}  // namespace instance
