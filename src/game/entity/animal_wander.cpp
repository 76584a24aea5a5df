// Cow and pig wandering; see animal_wander.h.
#include "game/entity/animal_wander.h"

#include <cmath>

#include "engine/math.h"
#include "engine/memory.h"
#include "engine/thread_random.h"
#include "game/navigation/path_local_search.h"
#include "game/world/world_tiles.h"
#include "game/navigation/navigation_cache.h"

namespace {

// floor(coordinate / 32), computed as a product and floored so negatives go to the tile below.
s64 pixel_to_tile(f32 coordinate) { return static_cast<s64>(std::floor(static_cast<f64>(coordinate * 0.03125f))); }
world_tile tile_under(vec2 p) { return world_tile{{pixel_to_tile(p.x), pixel_to_tile(p.y)}}; }
vec2 tile_centre(world_tile tile) {
  return v2(static_cast<f32>(tile.x) * 32.0f + 16.0f, static_cast<f32>(tile.y) * 32.0f + 16.0f);
}

f32 draw_think_time() { return 1.0f + 2.0f * thread_random_unit(); }

template <typename Animal>
void stop_walking(Animal& animal) {
  animal.path.count = 0;
  animal.entity.a = v2(0, 0);
  animal.entity.v = v2(0, 0);
  animal.target_p = world_pos{animal.entity.p};
}

// Replaces the animal's path with the search result minus its start tile. The copy lives on the
// heap: the search result may come from the thread's frame storage.
template <typename Animal>
void take_path(Animal& animal, Local_Path_Result& result) {
  Push_Allocator heap(heap_allocator());
  animal.path.count = 0;
  for (s64 i = 0; i + 1 < result.path.count; ++i) array_add(animal.path, result.path[i]);
  array_free(result.path);
}

template <typename Animal, typename State>
void update_idle(Animal& animal, f32 dt) {
  if (animal.wander_think_timer < 0.0f) {
    animal.wander_think_timer = draw_think_time();
    return;
  }
  animal.wander_think_timer -= dt;
  if (animal.wander_think_timer > 0.0f) return;
  animal.wander_think_timer = draw_think_time();
  f32 rx = thread_random_unit();
  f32 ry = thread_random_unit();
  vec2 p = animal.entity.p;
  vec2 wander = v2(p.x + (rx * 20.0f - 10.0f) * 32.0f, p.y + (ry * 20.0f - 10.0f) * 32.0f);
  world_tile start = tile_under(p);
  world_tile goal = tile_under(wander);
  if (world_tile_equal(goal, start)) return;
  if (!is_traversable(goal)) return;
  Local_Path_Result result = a_star_multi_goal(start, &goal, 1, nullptr, 0);
  if (result.found) {
    take_path(animal, result);
  } else {
    // No way there: graze where it stands instead of walking toward a stale target forever.
    array_free(result.path);
    animal.path.count = 0;
    animal.target_p = world_pos{p};
  }
  animal.state = State::WALKING;
}

template <typename Animal, typename State>
void update_walking(Animal& animal, f32 dt) {
  Entity& e = animal.entity;
  world_tile goal = animal.path.count > 0 ? animal.path[animal.path.count - 1] : tile_under(animal.target_p);
  if (!is_traversable_generated_tile(goal)) {
    stop_walking(animal);
    animal.state = State::IDLE;
    return;
  }
  if (animal.path.count > 0) {
    vec2 waypoint = tile_centre(animal.path[animal.path.count - 1]);
    if (!(animal.target_p == waypoint)) animal.target_p = world_pos{waypoint};
    if (distance(e.p, animal.target_p) < ANIMAL_WAYPOINT_REACHED) {
      animal.path.count -= 1;
      e.a = e.a / 40.0f;
    } else {
      vec2 direction = quorls_normalize(animal.target_p - e.p, v2(0, 0), 0.0f);
      e.a = direction * 1000.0f - e.v * 15.0f;
      e.v = e.v + e.a * dt;
      e.p = world_pos{e.p + e.v * dt};
    }
    return;
  }
  // The path is empty (a count never goes below 0, so the "negative length" case cannot arise).
  {
    if (distance(e.p, animal.target_p) < ANIMAL_ARRIVED) {
      e.a = v2(0, 0);
      e.v = v2(0, 0);
      animal.target_p = world_pos{e.p};
      animal.state = State::EATING;
    } else {
      e.v = e.v * (100.0f * dt);
      e.p = world_pos{e.p + e.v * dt};
    }
  }
}

template <typename Animal, typename State>
void update_animal_state(Animal& animal, f32 dt) {
  switch (animal.state) {
    case State::IDLE: update_idle<Animal, State>(animal, dt); break;
    case State::WALKING: update_walking<Animal, State>(animal, dt); break;
    case State::EATING:
      animal.eatingtimer -= dt * animal.eatingspeed;
      if (animal.eatingtimer <= 0.0f) {
        animal.eatingtimer = ANIMAL_EATING_TIME;
        animal.state = State::IDLE;
      }
      break;
    default: break;
  }
}

}  // namespace

void update_cow_state(Cow& cow, f32 dt) { update_animal_state<Cow, COW_STATE>(cow, dt); }
void update_pig_state(Pig& pig, f32 dt) { update_animal_state<Pig, PIG_STATE>(pig, dt); }
