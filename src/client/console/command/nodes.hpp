#pragma once
// Markers of the command line's nodes, spawned with the console window and found by the command
// line's systems.
namespace client::command {

struct InputRow {};
struct TrackPanel {};
struct TrackImage {};
struct Suggestions {};
struct CommandText {};
struct CursorSpan {};
struct AfterSpan {};
struct GhostSpan {};
struct OfferIcon {};

}  // namespace client::command
