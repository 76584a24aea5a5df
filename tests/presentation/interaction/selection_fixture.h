#pragma once
// The selection state machine driven frame by frame over a small client world, logged in to a
// stand-in server so that every command it submits is captured on the wire as the server sees
// it. Each test starts from idle globals, no tool, a local player (id 7) whose starting bundle
// was issued, and an empty world; the globals are put back to zero afterwards.
#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/input/input_events.h"
#include "generated/records.h"

namespace selection_testing {

constexpr u64 LOCAL_PLAYER = 7;

class Selection_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One frame of update_selection_input with the cursor at a world position and the left button
  // held or not; the events are the frame's queue.
  void frame(vec2 mouse_world, bool held, std::vector<InputEvent> events = {});
  void press(vec2 at) { frame(at, true, {button_down(MOUSE_BUTTON::LEFT)}); }
  void drag(vec2 to) { frame(to, true); }
  void release(vec2 at) { frame(at, false); }
  // Press, one held frame at `to`, release there.
  void gesture(vec2 from, vec2 to) {
    press(from);
    drag(to);
    release(to);
  }
  static InputEvent button_down(MOUSE_BUTTON button, bool consumed = false);

  Player& local_player();
  // The chunks holding tiles (-32..63) both ways, for blocks.
  void load_chunks();
  Quorl* add_quorl(u64 id, vec2 p, u64 owner = LOCAL_PLAYER);
  template <typename Kind>
  Kind* add_creature(u64 id, vec2 p, u64 owner, s32 health = 10, ENTITY_STATE state = ENTITY_STATE::NONE);
  Cart* add_cart(u64 id, vec2 p, u64 owner, CART_STATE state = CART_STATE::PARKED, u64 hitched = 0);
  // A block of the kind stored at the tile with its default footprint and tile occupancy.
  template <typename Kind>
  Kind* add_block(u64 id, vec2l tile, BLOCK_STATE state = BLOCK_STATE::NONE, s32 health = 10);

  // The RPC messages sent since the last take (an empty list waits briefly for strays).
  std::vector<std::string> sent(s64 count) { return take_sent(count); }
};

// The world position of a tile's centre.
inline vec2 centre(s64 x, s64 y) { return vec2{f32(x) * 32 + 16, f32(y) * 32 + 16}; }

}  // namespace selection_testing
