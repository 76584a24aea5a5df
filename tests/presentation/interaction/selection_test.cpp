// The selection state machine over a small client world: what a click inspects, which quorls a
// box takes, the square orders, the wall line and the point commits, each checked on the calls
// the stand-in server receives.
#include "presentation/interaction/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "game/domain/players.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "engine/ui/ui_ports.h"
#include "presentation/exchange/exchange_view.h"
#include "presentation/interaction/interaction.h"
#include "selection_fixture.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace selection_testing {
namespace {

using client_calls_testing::args_image;
using client_calls_testing::rpc_head;

// The expected bytes of one placement are the call's head followed by its argument block. Tests
// compare whole strings, so a wrong tile, kind or workshop type fails alike, and a block that is
// not a workshop must arrive with NONE in the last field.
std::string place_block(vec2l tile, BLOCK_TYPE type, WORKSHOP_TYPE workshop = WORKSHOP_TYPE::NONE) {
  return rpc_head(RPC_CLIENT_ID::PLACE_BLOCK) + args_image(RpcClientPlaceBlockArgs{tile, type, workshop});
}

// Collecting the ids into a set makes the comparison independent of the order in which the box
// picked the quorls. It also means that an id stored twice would look the same as one stored once.
std::set<u64> selected_ids(const Player& player) {
  std::set<u64> ids;
  for (s64 i = 0; i < player.selected_quorls.count; i++) ids.insert(u64(player.selected_quorls.data[i]));
  return ids;
}

// --- free box and click -------------------------------------------------------------------------

TEST_F(Selection_Test, AnyMovementMakesABoxAndEveryCornerPairSelectsTheSameQuorls) {
  add_quorl(1, {10, 10});
  add_quorl(2, {50, 40});  // on the box's edge: inside
  add_quorl(3, {51, 40});  // just outside
  add_quorl(4, {30, 20}, 99);  // another player's quorl is taken too
  // Inside the box at (20, 20) and owned by the local player, so its DESTROYED state is the one
  // thing that keeps it out of the expected set.
  add_creature<Quorl>(5, {20, 20}, LOCAL_PLAYER, 10, ENTITY_STATE::DESTROYED);
  struct Case {
    vec2 from, to;
  };
  // The same rectangle given by each of its four possible start corners. All must reduce to min
  // (0, 0) and max (50, 40), so a drag up or to the left cannot yield an inverted, empty box.
  const Case corners[] = {{{0, 0}, {50, 40}}, {{50, 40}, {0, 0}}, {{0, 40}, {50, 0}}, {{50, 0}, {0, 40}}};
  for (const Case& c : corners) {
    SCOPED_TRACE(testing::Message() << c.from.x << "," << c.from.y << " -> " << c.to.x << "," << c.to.y);
    // The passes share one world, so from the second on the press meets the selection left by the
    // pass before.
    gesture(c.from, c.to);
    EXPECT_EQ(selected_ids(local_player()), (std::set<u64>{1, 2, 4}));
    EXPECT_TRUE(get_quorl(2)->selected);
    EXPECT_FALSE(get_quorl(3)->selected);
    EXPECT_FALSE(selecting);
  }
  // A new press clears the old selection, flags included; the smallest movement still boxes.
  gesture({500, 500}, {500.5f, 500});
  // The box from x = 500 to 500.5 is far from the quorls, so an empty result can only come from
  // dropping the ids 1, 2 and 4 of the last pass.
  EXPECT_TRUE(selected_ids(local_player()).empty());
  EXPECT_FALSE(get_quorl(1)->selected);
  EXPECT_EQ(inspected_quorl_id, 0u);
}

TEST_F(Selection_Test, APressAndReleaseInOneFrameIsAClick) {
  add_quorl(1, {100, 100});
  // The button is already up when the frame is handled, so only the queued event tells that a
  // press took place. The cursor is 5 px from the quorl, within the 16 px reach of a click.
  frame({105, 100}, false, {button_down(MOUSE_BUTTON::LEFT)});
  EXPECT_EQ(inspected_quorl_id, 1u);
  EXPECT_FALSE(selecting);
  // Inspecting and selecting are separate: the click sets the inspected id but leaves the player's
  // selection list empty.
  EXPECT_TRUE(selected_ids(local_player()).empty());
  // A press the UI took does not reach the world.
  frame({300, 300}, false, {button_down(MOUSE_BUTTON::LEFT, true)});
  // There is no quorl near (300, 300), so a click that got through would have set the id to 0.
  // That it is still 1 shows the consumed event was skipped.
  EXPECT_EQ(inspected_quorl_id, 1u);
}

TEST_F(Selection_Test, AClickInspectsAQuorlThenAFinishedWorkshopThenAFinishedExchangeElseNothing) {
  load_chunks();
  add_quorl(1, {100, 100});
  add_quorl(2, {132, 100});  // 16 px right of the midpoint, as far as quorl 1: the later wins
  add_quorl(3, {1000, 1000});
  add_block<Workshop>(500, {10, 10});
  add_block<Workshop>(501, {12, 10}, BLOCK_STATE::BUILDING);
  add_block<Exchange>(600, {14, 10});
  add_block<Exchange>(601, {16, 10}, BLOCK_STATE::BUILDING);
  struct Case {
    const char* what;
    vec2 click;
    u64 quorl, workshop, exchange;
  };
  // The order of the rows matters for the exchange: the fourth click opens its view and the fifth,
  // on an unfinished workshop, has to close it. The two 1000-range rows bracket the reach, with 16
  // px still a hit and 16.5 px a miss.
  const Case cases[] = {
      {"tie between two quorls", {116, 100}, 2, 0, 0},
      {"exactly 16 px away", {1016, 1000}, 3, 0, 0},
      {"finished workshop", centre(10, 10), 0, 500, 0},
      {"finished exchange", centre(14, 10), 0, 0, 600},
      {"workshop under construction", centre(12, 10), 0, 0, 0},
      {"exchange under construction", centre(16, 10), 0, 0, 0},
      {"a quorl 16.5 px away, over empty ground", {1016.5f, 1000}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 77 belongs to nothing in this world. Seeding it shows that a click writes 0 where it finds
    // nothing, instead of leaving the earlier id in place. The exchange id is not seeded because
    // the view's real open and close are followed across the rows.
    inspected_quorl_id = inspected_workshop_id = 77;
    // Start and end are the same point, so even with a held frame in between the gesture counts as
    // a click and not as a box.
    gesture(c.click, c.click);
    EXPECT_EQ(inspected_quorl_id, c.quorl);
    EXPECT_EQ(inspected_workshop_id, c.workshop);
    EXPECT_EQ(exchange_view_id, c.exchange);
    if (c.workshop) {
      EXPECT_EQ(inspected_workshop_tile, (vec2l{10, 10}));
    }
  }
  // The exchange opened with its four requests and the next click closed it again.
  const std::vector<std::string> calls = sent(5);
  // Stops the test here on a short list, since the next check reads index 4.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4], rpc_head(RPC_CLIENT_ID::DESUBSCRIBE_FROM_EXCHANGE) +
                          args_image(RpcClientDesubscribeFromExchangeArgs{vec2l{14, 10}, 600}));
}

// --- squares ------------------------------------------------------------------------------------

TEST_F(Selection_Test, AreaOrdersSendOneCommandWithStartBelowEndWhateverTheDragDirection) {
  struct Tool {
    UI_ACTION action;
    RPC_CLIENT_ID call;
    const char* name;
  };
  const Tool tools[] = {{UI_ACTION::STOCKPILE, RPC_CLIENT_ID::SPAWN_STOCKPILE, "STOCKPILE"},
                        {UI_ACTION::SOW, RPC_CLIENT_ID::SPAWN_WHEATS, "SOW"},
                        {UI_ACTION::REAP, RPC_CLIENT_ID::REAP_WHEATS, "REAP"},
                        {UI_ACTION::GATHER, RPC_CLIENT_ID::GATHER, "GATHER"}};
  // Tiles (-2, 3) and (4, -1) as corners, dragged both ways; a press and release on one tile.
  struct Drag {
    vec2 from, to;
    vec2l min, max;
  };
  // Tiles come from rounding down, not towards zero: -50 / 32 = -1.56 gives -2 and -10 / 32 =
  // -0.31 gives -1, while 130 / 32 gives 4 and 100 / 32 gives 3. The max is the last tile covered,
  // not one past it, so a press and release within tile (0, 0) sends (0, 0) twice.
  const Drag drags[] = {{{-50, 100}, {130, -10}, {-2, -1}, {4, 3}},
                        {{130, -10}, {-50, 100}, {-2, -1}, {4, 3}},
                        {{5, 5}, {31, 31}, {0, 0}, {0, 0}}};
  // Filled over all 4 x 3 = 12 gestures and compared once after the loops, so the order of the
  // commands is checked along with their contents.
  std::vector<std::string> expected;
  for (const Tool& tool : tools)
    for (const Drag& d : drags) {
      SCOPED_TRACE(tool.name);
      // Needed before each drag, because the release of the previous one has put the tool back to
      // NONE.
      selected_tool.action = tool.action;
      gesture(d.from, d.to);
      EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
      EXPECT_FALSE(selecting);
      std::string call = rpc_head(tool.call);
      // The four calls have argument types of their own, though each is built from the same pair
      // of tiles, so the matching type has to be chosen by the action.
      if (tool.action == UI_ACTION::STOCKPILE) call += args_image(RpcClientSpawnStockpileArgs{d.min, d.max});
      if (tool.action == UI_ACTION::SOW) call += args_image(RpcClientSpawnWheatsArgs{d.min, d.max});
      if (tool.action == UI_ACTION::REAP) call += args_image(RpcClientReapWheatsArgs{d.min, d.max});
      if (tool.action == UI_ACTION::GATHER) call += args_image(RpcClientGatherArgs{d.min, d.max});
      expected.push_back(call);
    }
  EXPECT_EQ(sent(s64(expected.size())), expected);
  EXPECT_EQ(log_count("[Order] SOW square: "), 3);
}

TEST_F(Selection_Test, TheSquareBoxFollowsTheCursorWhileHeld) {
  selected_tool.action = UI_ACTION::SOW;
  press({40, 40});
  EXPECT_TRUE(selecting);
  // The press at (40, 40) lies in tile (1, 1), so the box spans that whole tile, 32 to 64 both
  // ways, before any movement.
  EXPECT_EQ(selection_box_min, (vec2{32, 32}));
  EXPECT_EQ(selection_box_max, (vec2{64, 64}));
  drag({-1, 100});
  // The cursor at (-1, 100) is in tile (-1, 3). The box now covers tiles -1..1 by 1..3, which is
  // -32..64 by 32..128 px: the start tile stays covered in full although the drag has crossed to
  // its left.
  EXPECT_EQ(selection_box_min, (vec2{-32, 32}));
  EXPECT_EQ(selection_box_max, (vec2{64, 128}));
  EXPECT_TRUE(sent(0).empty()) << "nothing before the release";
}

TEST_F(Selection_Test, HuntTargetsOnlyUnownedLiveAnimalsInTheBox) {
  add_creature<Pig>(10, centre(1, 1), 0);
  add_creature<Cow>(11, centre(2, 2), 0);
  add_creature<Cow>(12, centre(1, 2), LOCAL_PLAYER);                           // owned
  add_creature<Cow>(13, centre(2, 1), 0, 0);                                     // no health
  add_creature<Pig>(14, centre(2, 2), 0, 10, ENTITY_STATE::FROZEN);              // frozen
  add_creature<Pig>(15, centre(1, 1), 0, 10, ENTITY_STATE::DESTROYED);           // gone
  add_creature<Cow>(16, centre(9, 9), 0);                                        // outside
  // This quorl and the cart below are unowned and inside the box, so it is their kind alone that
  // rules them out as targets.
  add_quorl(17, centre(1, 1), 0);
  add_cart(18, centre(1, 1), 0);
  selected_tool.action = UI_ACTION::HUNT;
  // Covers tiles (1, 1) to (2, 2), or 32 to 96 px both ways. Of the animals there, only cow 11 and
  // pig 10 pass the owner, health and state tests.
  gesture(centre(1, 1), centre(2, 2));
  // Cows before pigs, whatever the storage order.
  const std::vector<std::string> calls = sent(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], rpc_head(RPC_CLIENT_ID::SELECT_HUNT_TARGET) + args_image(RpcClientSelectHuntTargetArgs{11}));
  EXPECT_EQ(calls[1], rpc_head(RPC_CLIENT_ID::SELECT_HUNT_TARGET) + args_image(RpcClientSelectHuntTargetArgs{10}));
  EXPECT_EQ(log_count("[Order] HUNT: entity id=11 type=Cow in square at p="), 1);
}

TEST_F(Selection_Test, TreeAndOreSquaresTargetBlocksByTheirTileCentre) {
  load_chunks();
  add_block<Tree>(40, {3, 3});
  add_block<Tree>(41, {5, 3}, BLOCK_STATE::DESTROYED, 0);  // trees are not tested for state
  add_block<Tree>(42, {9, 3});
  add_block<IronOre>(50, {3, 4});
  add_block<IronOre>(51, {4, 4}, BLOCK_STATE::NONE, 0);     // mined out
  add_block<IronOre>(52, {5, 4}, BLOCK_STATE::DESTROYED);

  selected_tool.action = UI_ACTION::CUTTREE;
  // The square covers tiles 3..6 by 3..4, so trees 40 and 41 are in it and tree 42 at x = 9 is
  // not. The ores in the row below must be ignored by this tool.
  gesture(centre(3, 3), centre(6, 4));
  selected_tool.action = UI_ACTION::MINEORE;
  // The same square again with the other tool: now the trees are passed over, and of the three
  // ores in it only 50 is neither mined out nor destroyed.
  gesture(centre(3, 3), centre(6, 4));
  const std::vector<std::string> calls = sent(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], rpc_head(RPC_CLIENT_ID::SELECT_TREE) + args_image(RpcClientSelectTreeArgs{vec2l{3, 3}, 40}));
  EXPECT_EQ(calls[1], rpc_head(RPC_CLIENT_ID::SELECT_TREE) + args_image(RpcClientSelectTreeArgs{vec2l{5, 3}, 41}));
  EXPECT_EQ(calls[2], rpc_head(RPC_CLIENT_ID::SELECT_ORE) + args_image(RpcClientSelectOreArgs{vec2l{3, 4}, 50}));

  // Over no tree: the square's own line and nothing else.
  selected_tool.action = UI_ACTION::CUTTREE;
  gesture(centre(20, 20), centre(21, 21));
  EXPECT_TRUE(sent(0).empty());
  // The square's line is written once per gesture, with or without a hit, hence two. The line per
  // tree in the next check comes from the first gesture only, for trees 40 and 41.
  EXPECT_EQ(log_count("[Order] CUTTREE square: "), 2);
  EXPECT_EQ(log_count("[Order] CUTTREE: tree id="), 2);
}

TEST_F(Selection_Test, WithoutALocalPlayerASquareOrderWarnsAndSendsNothing) {
  // Only the session's id is cleared. The player record stays in the world, which is why the
  // warning reports players_loaded=1 next to localplayer_id=0.
  client_session.localplayer_id = 0;
  selected_tool.action = UI_ACTION::STOCKPILE;
  gesture(centre(0, 0), centre(3, 3));
  EXPECT_TRUE(sent(0).empty());
  EXPECT_EQ(log_count("Ending square order without local player: action=STOCKPILE localplayer_id=0 players_loaded=1"),
            1);
  // The refused order still ends the tool and the drag, so the player is not left holding a
  // half-finished square.
  EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
  EXPECT_FALSE(selecting);
}

// --- wall line ----------------------------------------------------------------------------------

TEST_F(Selection_Test, AWallLineRunsAlongTheLongerAxisFromTheStartTile) {
  struct Case {
    const char* what;
    vec2 from, to;
    std::vector<vec2l> walls;
  };
  // The first row moves 5 tiles across and 1 up, so the line keeps row 5 and has 6 walls, both
  // ends included. In the second, (-48, 80) is tile (-2, 2), 2 tiles away on both axes, and the
  // tie goes to the horizontal. The walls are listed from the lowest tile up, even when the drag
  // ran left or upward.
  const Case cases[] = {
      {"5 right and 1 up: the start row", centre(2, 5), centre(7, 4), {{2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}}},
      {"a diagonal is horizontal", {16, 16}, {-48, 80}, {{-2, 0}, {-1, 0}, {0, 0}}},
      {"vertical, upward", centre(1, 1), centre(2, -1), {{1, -1}, {1, 0}, {1, 1}}},
      {"a click: one wall", centre(4, 4), centre(4, 4), {{4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selected_tool = {UI_ACTION::BUILD, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE};
    gesture(c.from, c.to);
    EXPECT_EQ(selected_tool.action, UI_ACTION::BUILD) << "the wall tool stays";
    EXPECT_FALSE(selecting);
    const std::vector<std::string> calls = sent(s64(c.walls.size()));
    ASSERT_EQ(calls.size(), c.walls.size());
    // One placement goes out per tile, and comparing by index also fixes their order.
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i], place_block(c.walls[i], BLOCK_TYPE::WALL)) << i;
  }
  // One line per gesture, not per wall: four gestures, though they placed 6 + 3 + 3 + 1 = 13
  // walls.
  EXPECT_EQ(log_count("[Build] wall line: "), 4);
}

TEST_F(Selection_Test, ARightPressEndsTheWallToolMidDragWithoutACommit) {
  selected_tool = {UI_ACTION::BUILD, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE};
  press(centre(0, 0));
  drag(centre(4, 0));
  // Tiles 0 to 4 of row 0 are covered, so the far corner is at 5 * 32 = 160 and 1 * 32 = 32.
  EXPECT_EQ(selection_box_max, (vec2{160, 32}));
  // The left button is still held in this frame, so the right press has to break off a drag that
  // is under way.
  frame(centre(4, 0), true, {button_down(MOUSE_BUTTON::RIGHT)});
  EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
  EXPECT_FALSE(selecting);
  // Letting go of the left button after the cancel must not be taken for the end of the wall line.
  release(centre(4, 0));
  EXPECT_TRUE(sent(0).empty());
  // With any other tool a right press does nothing.
  selected_tool.action = UI_ACTION::SOW;
  press(centre(0, 0));
  frame(centre(1, 1), true, {button_down(MOUSE_BUTTON::RIGHT)});
  EXPECT_TRUE(selecting);
  EXPECT_EQ(selected_tool.action, UI_ACTION::SOW);
}

// --- point commits ------------------------------------------------------------------------------

TEST_F(Selection_Test, PointToolsCommitOnThePressAndEndTheTool) {
  selected_tool = {UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL};
  // -1 / 32 rounds down to -1 and 65 / 32 to 2, so the mill belongs on tile (-1, 2).
  press({-1, 65});
  // Checked before the release, which shows that a point tool acts on the press itself, unlike the
  // squares and the wall line.
  EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
  release({-1, 65});
  selected_tool.action = UI_ACTION::PLACECART;
  press(centre(3, -2));
  EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
  const std::vector<std::string> calls = sent(2);
  // Two presses and one release give exactly two calls, so the release adds no second building.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], place_block({-1, 2}, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL));
  EXPECT_EQ(calls[1], rpc_head(RPC_CLIENT_ID::DEPLOY_CART) + args_image(RpcClientDeployCartArgs{vec2l{3, -2}}));
  EXPECT_EQ(log_count("[Build] point build: CART at tile="), 1);
}

TEST_F(Selection_Test, TheStarterSequenceForcesTheFlagEveryFrame) {
  local_player().starting_bundle_issued = false;
  // A tool chosen by other means is overridden: the next frame swaps it for the flag before it
  // handles the press, so a flag is placed and no sowing square begins.
  selected_tool.action = UI_ACTION::SOW;
  press(centre(6, 6));
  EXPECT_EQ(selected_tool.block_type, BLOCK_TYPE::FLAG);
  release(centre(6, 6));
  EXPECT_EQ(selected_tool.action, UI_ACTION::BUILD) << "forced back to the flag";
  // The bundle is still not issued, so the forced tool works again and a second flag goes out. The
  // flag in hand depends on the player's starting_bundle_issued, not on how many flags were
  // already sent.
  press(centre(7, 6));
  const std::vector<std::string> calls = sent(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], place_block({6, 6}, BLOCK_TYPE::FLAG));
  EXPECT_EQ(calls[1], place_block({7, 6}, BLOCK_TYPE::FLAG));
  // The bundle arrives while the forced flag is in hand: the sequence's end takes it away, so the
  // next press places no second flag and the HUD may choose a tool again.
  release(centre(7, 6));
  // Set between two frames, while the tool is the flag that the last frame forced. The repeated
  // release that follows serves only to run one more frame, in which the change is noticed.
  local_player().starting_bundle_issued = true;
  release(centre(7, 6));
  EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
  press(centre(8, 6));
  release(centre(8, 6));
  EXPECT_TRUE(sent(0).empty()) << "no flag after the sequence";
}

TEST_F(Selection_Test, ATradeRunGoesWithTheNearestFreeOwnCartOrIsRefused) {
  load_chunks();
  add_block<Exchange>(600, {10, 10});
  add_block<Exchange>(601, {20, 10}, BLOCK_STATE::BUILDING);
  // The item to sell is read from this global, not from the selected tool. It becomes
  // ITEM_TYPE::BREAD in the expected call.
  trade_run_item = &type_info_Bread;
  // Runs one whole trade gesture and checks that the tool ends each time, whether the run was sent
  // or refused.
  const auto trade_run_at = [&](vec2l tile) {
    selected_tool.action = UI_ACTION::TRADERUN;
    press(centre(tile.x, tile.y));
    release(centre(tile.x, tile.y));
    EXPECT_EQ(selected_tool.action, UI_ACTION::NONE);
  };
  // Each of these four carts fails a single condition, and all are on or next to the exchange's
  // tile. If one of the tests were dropped, that cart would be the nearest and would be sent.
  add_cart(30, centre(10, 10), 99);                                            // not ours
  add_cart(31, centre(10, 11), LOCAL_PLAYER, CART_STATE::PARKED, 5);           // hitched
  add_cart(32, centre(10, 10), LOCAL_PLAYER, CART_STATE::HITCHED);             // not parked
  // Made through add_creature because add_cart has no parameter for the entity state.
  add_creature<Cart>(33, centre(10, 10), LOCAL_PLAYER, 10, ENTITY_STATE::DESTROYED);
  trade_run_at({10, 10});
  EXPECT_EQ(log_count("[Trade] no parked cart available; trade run to tile="), 1);
  // Tile (20, 10) holds an exchange still being built and (0, 0) holds none, and both get the same
  // message. No cart is free at this point either, yet it is the missing exchange that is
  // reported.
  trade_run_at({20, 10});
  trade_run_at({0, 0});
  EXPECT_EQ(log_count("[Trade] no finished exchange at tile="), 2);
  EXPECT_TRUE(sent(0).empty());

  // Four tiles from the exchange's tile, against three for each of the next two. It is stored
  // before them, so taking the first usable cart instead of the nearest would pick it wrongly.
  add_cart(34, centre(14, 10), LOCAL_PLAYER);
  add_cart(35, centre(7, 10), LOCAL_PLAYER);  // as near as 36, stored first: taken
  add_cart(36, centre(13, 10), LOCAL_PLAYER);
  trade_run_at({10, 10});
  const std::vector<std::string> calls = sent(1);
  ASSERT_EQ(calls.size(), 1u);
  // The call names the cart and the exchange by id, along with the clicked tile and the item. On
  // equal distance the first cart stored wins, the reverse of the click on two quorls, where the
  // later one does.
  EXPECT_EQ(calls[0], rpc_head(RPC_CLIENT_ID::SEND_TRADE_RUN) +
                          args_image(RpcClientSendTradeRunArgs{35, vec2l{10, 10}, 600, ITEM_TYPE::BREAD}));
  EXPECT_EQ(log_count("[Trade] trade run: cart=35 -> exchange=600 at tile="), 1);
}

// The order, build and trade lines in full, one gesture of each kind in turn: the square's corner
// tiles, the target's id and place, the wall line's ends and length, the kind built, the trade.
TEST_F(Selection_Test, OrderBuildAndTradeLinesNameWhatTheyDid) {
  load_chunks();
  add_block<IronOre>(50, {3, 4});
  add_creature<Cow>(11, centre(2, 2), 0);
  add_block<Exchange>(600, {10, 10});
  add_cart(35, centre(7, 10), LOCAL_PLAYER);
  trade_run_item = &type_info_Bread;

  selected_tool.action = UI_ACTION::MINEORE;
  // Dragged up and to the left on purpose: the line must still name the lower corner first, (3, 3)
  // -> (4, 4).
  gesture(centre(4, 4), centre(3, 3));
  selected_tool.action = UI_ACTION::HUNT;
  gesture(centre(1, 1), centre(2, 2));
  selected_tool.action = UI_ACTION::STOCKPILE;
  gesture(centre(0, 1), centre(-1, 0));
  selected_tool = {UI_ACTION::BUILD, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE};
  // Two tiles across and one down make a horizontal line in the start row 5. Dragged from x = 4 to
  // 2, it is logged as (2, 5) -> (4, 5) with 3 tiles.
  gesture(centre(4, 5), centre(2, 6));
  selected_tool = {UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL};
  press(centre(-1, 2));
  release(centre(-1, 2));
  selected_tool.action = UI_ACTION::PLACECART;
  press(centre(3, -2));
  release(centre(3, -2));
  selected_tool.action = UI_ACTION::TRADERUN;
  press(centre(0, 0));
  // Nothing stands on this tile, so the run adds a log line but no call to the nine expected
  // below.
  release(centre(0, 0));
  selected_tool.action = UI_ACTION::TRADERUN;
  press(centre(10, 10));
  release(centre(10, 10));
  // The ore, the cow, the stockpile, three walls, the mill, the cart and the one trade run.
  EXPECT_EQ(sent(9).size(), 9u);

  std::vector<std::string> lines;
  // Gathers the tagged lines in the order they were logged, leaving out the rest of the log.
  for (const std::string& line : log_.texts())
    for (const char* tag : {"[Order]", "[Build]", "[Trade]"})
      if (const size_t at = line.find(tag); at != std::string::npos) {
        // Drops whatever precedes the tag, so the comparison does not depend on a prefix.
        std::string text = line.substr(at);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
      }
  // The full list is compared, so a missing, extra or reordered line fails the test as well as a
  // changed wording.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Order] MINEORE square: (3, 3) -> (4, 4)",
                       "[Order] MINEORE: ore id=50 in square at pos=(3, 4)",
                       "[Order] HUNT square: (1, 1) -> (2, 2)",
                       "[Order] HUNT: entity id=11 type=Cow in square at p=(80, 80)",
                       "[Order] STOCKPILE square: (-1, 0) -> (0, 1)",
                       "[Build] wall line: (2, 5) -> (4, 5) (3 tiles)",
                       "[Build] point build: Workshop at tile=(-1, 2)",
                       "[Build] point build: CART at tile=(3, -2)",
                       "[Trade] no finished exchange at tile=(0, 0); trade run not sent",
                       "[Trade] trade run: cart=35 -> exchange=600 at tile=(10, 10) selling Bread",
                   }));
}

// --- hover square -------------------------------------------------------------------------------

TEST_F(Selection_Test, TheHoverSquareIsOneCellOrTheBuildingsFootprintAtLevelZero) {
  // A workshop two tiles wide whose file gives no height: the height counts as one.
  Workshop wide{};
  wide.block.footprint = {2, 0};
  // Replaces the default object for the workshop kind, from which the hover square takes its
  // footprint. The change is global, so the registries are reset at the end of the test.
  ASSERT_TRUE(publish_reloaded_cdo(&type_info_Workshop, &wide));
  struct Case {
    const char* what;
    UI_Selected_Tool tool;
    s32 lod;
    vec2 mouse;
    vec2 min, max;
  };
  // A cell is 32 px at level 0 and doubles with each level, so level 2 has 128 px cells and (130,
  // -1) falls in the one from (128, -128) to (256, 0). The two-tile workshop gives 32..96 by
  // 32..64 at level 0 but a plain 64 px cell at level 1. The last row shows that a leftover block
  // type is ignored unless the action is BUILD.
  const Case cases[] = {
      {"no tool", {}, 0, {-1, 70}, {-32, 64}, {0, 96}},
      {"level 2, no tool", {}, 2, {130, -1}, {128, -128}, {256, 0}},
      {"building a workshop at level 0", {UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL}, 0, {40, 40},
       {32, 32}, {96, 64}},
      {"building a workshop at level 1", {UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL}, 1, {40, 40},
       {0, 0}, {64, 64}},
      {"a workshop kind with an order tool", {UI_ACTION::SOW, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::NONE}, 0, {40, 40},
       {32, 32}, {64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selected_tool = c.tool;
    tilemap.resolved_terrain_lod = c.lod;
    frame_input.mouse_in_world = c.mouse;
    update_hover_square();
    EXPECT_EQ(hover_square_min, c.min);
    EXPECT_EQ(hover_square_max, c.max);
  }
  tilemap.resolved_terrain_lod = 0;
  reset_cdo_registries_for_testing();
}

// --- installation -------------------------------------------------------------------------------

TEST_F(Selection_Test, TheInstallationDrivesTheShellsSelectionStepAndTheToolkitsToolSprite) {
  // install_interaction writes to tables shared by the whole process, so they are copied first and
  // put back to keep later tests unaffected.
  const Client_Hooks saved_hooks = client_hooks;
  const UI_World_Port saved_port = ui_world_port();
  const Client_World_Reset_Port saved_reset = client_world_reset_port;
  install_interaction();
  // The world reset forgets the open exchange window and, the session being gone, sends nothing.
  ASSERT_NE(client_world_reset_port.clear_exchange_view, nullptr);
  exchange_view_id = 600;
  exchange_view_pos = {14, 10};
  client_world_reset_port.clear_exchange_view();
  EXPECT_EQ(exchange_view_id, 0u);
  EXPECT_EQ(exchange_view_pos, vec2l{});
  EXPECT_TRUE(sent(0).empty());
  client_world_reset_port = saved_reset;

  // The hooks are plain pointers called directly below, so an uninstalled one must stop the test
  // here.
  ASSERT_NE(client_hooks.update_selection_input, nullptr);
  ASSERT_NE(client_hooks.draw_world_hover_tooltip, nullptr);
  selected_tool = {UI_ACTION::BUILD, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE};
  // The port is expected to report the live tool. It is asked again after the press, when it must
  // show that the tool has ended.
  EXPECT_EQ(ui_port_selected_tool().block_type, BLOCK_TYPE::BED);
  // The frame's inputs are filled by hand rather than through frame(), so that the step runs
  // through the installed hook.
  input_events = {button_down(MOUSE_BUTTON::LEFT)};
  frame_input.mouse_in_world = centre(2, 3);
  client_hooks.update_selection_input();
  // Emptied by hand so that the press does not remain queued after the step that consumed it.
  input_events.clear();
  EXPECT_EQ(ui_port_selected_tool().action, UI_ACTION::NONE);
  EXPECT_EQ(sent(1), (std::vector<std::string>{place_block({2, 3}, BLOCK_TYPE::BED)}));
  client_hooks = saved_hooks;
  ui_world_port() = saved_port;
}

}  // namespace
}  // namespace selection_testing
