#pragma once
// The racer pack (prepared file pack/00) as the HUD reads it: the DRAM file, its icon table and
// its icon groups. The pack is read and parsed once per run and then served from memory, so that
// elements building their pictures (and the tracker, every frame) do not read the file again.
#include <vector>

#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "loader/prepared.hpp"
#include "util/result.hpp"

namespace client::hud {

// The tables of the located disc's pack. Panic "read racer pack: ...", "parse racer pack: ..." or "parse racer pack icons: ..." when the table does not parse.
const std::vector<loader::icon::Icon>& racer_pack_icons();
const std::vector<loader::icon::IconGroup>& racer_pack_icon_groups();

// Drops what was read, so that the next call reads the pack of `files` (tests; a new disc).
void forget_racer_pack();
void use_racer_pack_of(loader::prepared::DiscFiles files);
// Serves these tables in place of the disc's pack (tests).
void use_racer_pack_icons(std::vector<loader::icon::Icon> icons, std::vector<loader::icon::IconGroup> groups);

}  // namespace client::hud
