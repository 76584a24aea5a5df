// The coordinate self-checks (see coordinate_checks.h).
#include "presentation/diagnostics/coordinate_checks.h"

#include <cmath>

#include "engine/assert.h"
#include "game/world/coordinates.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/terrain_cells.h"
#include "presentation/world_view/terrain_lod.h"

namespace {

// Compared in single precision: 0.05 itself must pass, and as a double 0.05f lies above 0.05.
constexpr f32 TOLERANCE = 0.05f;

// Not fatal: a fault lasting over frames is reported every frame while the overlay is on.
void report(std::string_view message) { assert_report(message, /*fatal=*/false); }

void check(bool ok, std::string_view message) {
  if (!ok) report(message);
}

vec2 add(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }

// Moves 32 world pixels along one axis at a time and compares both components, so a mirrored,
// swapped or wrongly scaled axis fails. With zoom 2 and the centre at (400, 300), the +x step must
// land on (464, 300).
void check_camera(const Coordinate_Check_Inputs& in, vec2 m) {
  const vec2 p = in.camera_pos;
  const f32 z = in.zoom;
  coordinate_check_near(in.world_to_screen(p), m, "world_to_screen(camera.pos) must map to screen center.");
  coordinate_check_near(in.screen_to_world(m), p, "screen_to_world(screen center) must map to camera.pos.");
  coordinate_check_near(in.world_to_screen(add(p, {32, 0})), {m.x + 32 * z, m.y},
                        "+X world must move right on screen.");
  coordinate_check_near(in.world_to_screen(add(p, {0, 32})), {m.x, m.y + 32 * z},
                        "+Y world must move down on screen.");
}

// The points lie on both sides of the origin and have unequal x and y, so a lost sign or swapped
// axes cannot cancel out.
void check_points(const Coordinate_Check_Inputs& in, vec2 m) {
  const vec2 p = in.camera_pos;
  const vec2 points[] = {{0, 0}, {128, 96}, {-96, -64}, add(p, {320, 192})};
  for (const vec2 q : points) {
    // The round trip alone would pass if both conversions were wrong in matching ways, for example
    // both mirrored. The comparison with the written-out formula below catches that.
    coordinate_check_near(in.screen_to_world(in.world_to_screen(q)), q, "world/screen matrix round-trip failed.");
    // With the camera at (100, 50), zoom 2 and the centre at (400, 300), the point (128, 96) must
    // map to (456, 392).
    const vec2 reference{m.x + (q.x - p.x) * in.zoom, m.y + (q.y - p.y) * in.zoom};
    coordinate_check_near(in.world_to_screen(q), reference, "world_to_screen matrix/reference mismatch.");
  }
}

void check_levels_of_detail() {
  // Both tables are sized by TERRAIN_LOD_COUNT. A larger count would leave zeros at the end, which
  // fail the checks below; a smaller one does not compile.
  constexpr s64 SCALE[TERRAIN_LOD_COUNT] = {1, 2, 4, 8, 16, 32};
  constexpr s64 TILES[TERRAIN_LOD_COUNT] = {32, 16, 8, 4, 2, 1};
  for (s64 j = 0; j < TERRAIN_LOD_COUNT; j++) {
    const s64 n = TILES[j];
    check(lod_scale(j) == SCALE[j], "Unexpected terrain LOD scale.");
    check(n * lod_scale(j) == 32, "Terrain LOD chunk length does not cover canonical chunk.");
    // Unsigned, so a negative coordinate fails as well.
    const Lod_Source_Rect rect = lod_tile_to_source_rect({n - 1, n - 1}, j);
    // The tile tested is the level's last one, which reaches furthest. The second corner must also
    // stay below 32, so it names the last covered tile and not one past it: at scale 4, tile 7 may
    // reach 31 at most.
    check(u64(rect.x0) < 32, "LOD source rect top-left X outside canonical chunk.");
    check(u64(rect.y0) < 32, "LOD source rect top-left Y outside canonical chunk.");
    check(u64(rect.x1) < 32, "LOD source rect bottom-right X outside canonical chunk.");
    check(u64(rect.y1) < 32, "LOD source rect bottom-right Y outside canonical chunk.");
  }
}

void check_corner_cells() {
  const Terrain_Corners corners{TILE_TYPE::GRASS, TILE_TYPE::WATER, TILE_TYPE::GRASS, TILE_TYPE::WATER};
  const std::string_view first = terrain_visual_texture_cell(corners);
  const std::string_view second = terrain_visual_texture_cell(corners);
  check(first == second, "Terrain corner-cell selection must be deterministic.");
}

// The tiles sit at chunk borders on both sides of zero, where rounding mistakes show.
void check_tile_round_trips() {
  const world_tile tiles[] = {make_world_tile(0, 0),   make_world_tile(31, 31),   make_world_tile(32, 32),
                              make_world_tile(-1, -1), make_world_tile(-32, -32), make_world_tile(-33, -33)};
  for (const world_tile t : tiles) {
    // The shift rounds down for negative tiles: -33 >> 5 is -2, while -33 / 32 would give -1. Tile
    // -33 is thus local tile 31 of chunk -2, since -64 + 31 = -33.
    const chunk_key k = make_chunk_key(t.x >> 5, t.y >> 5);
    const local_tile l = world_tile_to_chunk_tile(t, 0);
    check(world_tile_equal(chunk_tile_to_world_tile(k, l, 0), t), "chunk/local tile round-trip failed.");
  }
}

}  // namespace

// Written as "not within" so that a NaN from a broken conversion fails instead of passing.
bool coordinate_check_vectors_differ(vec2 computed, vec2 expected) {
  // Equal infinities count as different too, because their difference is NaN.
  if (!(std::fabs(computed.x - expected.x) <= TOLERANCE)) return true;
  return !(std::fabs(computed.y - expected.y) <= TOLERANCE);
}

bool coordinate_check_near(vec2 computed, vec2 expected, std::string_view message) {
  if (!coordinate_check_vectors_differ(computed, expected)) return true;
  report(message);
  return false;
}

// Position, zoom and size are copied here, but the conversions take only a point and so depend on
// camera state of their own. The camera must not change until the checks are done, or the formula
// would be compared with another view.
Coordinate_Check_Inputs coordinate_check_inputs_from_camera() {
  Coordinate_Check_Inputs in;
  in.camera_pos = camera_position();
  in.zoom = camera_zoom();
  in.resolution = camera_viewport_size();
  in.world_to_screen = world_to_screen;
  in.screen_to_world = screen_to_world;
  return in;
}

void coordinate_diagnostics_run_checks() { coordinate_diagnostics_run_checks(coordinate_check_inputs_from_camera()); }

void coordinate_diagnostics_run_checks(const Coordinate_Check_Inputs& inputs) {
  // A missing conversion ends the whole run, including the terrain and tile checks that do not use
  // the inputs.
  if (!inputs.world_to_screen || !inputs.screen_to_world) return;
  const vec2 m{inputs.resolution.x * 0.5f, inputs.resolution.y * 0.5f};
  check_camera(inputs, m);
  check_points(inputs, m);
  check_levels_of_detail();
  check_corner_cells();
  check_tile_round_trips();
}
