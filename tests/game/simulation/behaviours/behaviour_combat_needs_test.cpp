// The hunt, eat and cart leaves on a grass world: strikes a second apart and the meat they leave,
// the chase that comes first, meals of bread and berries, and hitching and parking a trade run's cart.
#include <vector>

#include "game/simulation/behaviour_leaf_fixture.h"
#include "game/simulation/behaviours/behaviour_runtime.h"

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;
using Result = BehaviourReturnType;
// One tick: 240 of them make a second, which the tick limits and time checks below build on.
constexpr f32 DT = 1.0f / 240;

// Adds prey and hunts to the leaf fixture and runs a leaf for one tick at a time with the
// fixture's quorl.
class Behaviour_Combat_Needs_Test : public Behaviour_Leaf_Test {
 protected:
  // The owner 0 makes the animal wild. Health is set after init and before the record is copied
  // into storage, and the returned pointer is to the stored entity.
  template <typename Animal>
  Entity* add_animal(u64 id, vec2 p, s32 health, u64 owner = 0) {
    Animal animal;
    init(animal, id, owner, p);
    animal.entity.health = health;
    entity_storage_add(unit->entities, animal);
    register_entity_in_simulation_unit(id, unit);
    return find_entity_in_storage(unit->entities, id);
  }
  // The task lies on the quorl's own tile; the prey is found through the target id, not through
  // the task's location.
  HuntTask* hunt(u64 prey) {
    auto* task = add_task<HuntTask>(tile(3, 3));
    task->target = entity_id{prey};
    return task;
  }
  Result run(BehaviourNode* node, Task* task) { return update_behaviour_combat_needs_node(quorl, node, task, DT); }

  static std::vector<EconomicProductionEvent> events() { return recorded_events(); }
};

// Runs the attack leaf until it stops returning RUNNING and notes each change of health. Strikes
// take 25, so 60 goes to 35, 10 and then 0, the last one stopping at 0 instead of -15. The cow and
// the pig have equal health here, so the meat depends on the kind.
TEST_F(Behaviour_Combat_Needs_Test, PreyDiesOnTheThirdStrikeAndLeavesItsMeat) {
  struct Row {
    const char* name;
    bool cow;
    s32 health;
    s64 meat;
  };
  const Row rows[] = {{"a pig of 60 health", false, 60, 2}, {"a cow of 60 health", true, 60, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts every row over, so id 70 can be used again and the counts of stacks and events cover
    // this row alone.
    restart();
    // In reach from the start: 32 px to the east.
    Entity* prey = row.cow ? add_animal<Cow>(70, centre(4, 3), row.health) : add_animal<Pig>(70, centre(4, 3), row.health);
    HuntTask* task = hunt(70);
    AttackNode node{};
    std::vector<s32> health_after_strike;
    std::vector<f32> strike_times;
    Result result = Result::RUNNING;
    s32 ticks = 0;
    // The limit of 5 seconds, 1200 ticks, ends the loop if the prey does not die.
    for (; ticks < 5 * 240 && result == Result::RUNNING; ticks++) {
      const s32 before = prey->health;
      result = run(&node.base, &task->task);
      if (prey->health != before) {
        health_after_strike.push_back(prey->health);
        // Adds 1 because the tick just run counts as elapsed: a strike during tick 239 happens at
        // 240 * DT, one second in.
        strike_times.push_back(f32(ticks + 1) * DT);
      }
    }
    ASSERT_EQ(result, Result::SUCCESS);
    EXPECT_EQ(health_after_strike, (std::vector<s32>{35, 10, 0}));
    ASSERT_EQ(strike_times.size(), 3u);
    // Allows three ticks of drift, since the times come from adding up small float steps.
    for (size_t i = 0; i < 3; i++) EXPECT_NEAR(strike_times[i], f32(i + 1), 3 * DT) << "strike " << i + 1;
    EXPECT_EQ(quorl->state, QUORL_STATE::HUNTING);
    // The dead prey stays in storage with a flag, which is why its pointer can still be read here.
    EXPECT_TRUE(has_flag(prey->lifecycle_state, ENTITY_STATE::DESTROYED));
    EXPECT_EQ(journalled(Kind::ENTITY, 70), Op::DESTROY);
    EXPECT_EQ(live_items(&type_info_RawMeat), row.meat);
    ASSERT_EQ(unit->item_pool.stacks.count, 1);
    const ItemStack& meat = unit->item_pool.stacks[0];
    EXPECT_EQ(meat.owner_id, PLAYER);
    // The meat lies on the prey's tile (4, 3), not on the quorl's tile (3, 3).
    EXPECT_EQ(tile_of(meat.id), tile(4, 3));
    EXPECT_EQ(journalled(Kind::ITEM, meat.id), Op::CREATE);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].kind, ECONOMIC_PRODUCTION_KIND::HUNTING);
    EXPECT_EQ(events()[0].producer_id, PLAYER);
    EXPECT_EQ(events()[0].source_id, 70u);
    EXPECT_EQ(events()[0].location, (vec2l{4, 3}));
    ASSERT_EQ(events()[0].line_count, 1);
    EXPECT_EQ(events()[0].lines[0].item_type, &type_info_RawMeat);
    EXPECT_EQ(events()[0].lines[0].quantity, row.meat);
    EXPECT_EQ(events()[0].lines[0].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    EXPECT_TRUE(Collected_Asserts::take().empty());
  }
}

// Each row spoils one condition of an otherwise valid hunt with the prey in reach. The leaf must
// fail on its first tick and leave the prey's health alone.
TEST_F(Behaviour_Combat_Needs_Test, OnlyAWildLiveCowOrPigIsHunted) {
  struct Row {
    const char* name;
    u64 owner;
    s32 health;
    bool destroyed;
    bool quorl_prey;
    bool hunt_task;
  };
  const Row rows[] = {
      {"a cow owned by a player", 2, 60, false, false, true},
      {"a pig without health", 0, 0, false, false, true},
      {"a destroyed pig", 0, 60, true, false, true},
      {"a quorl", 0, 60, false, true, true},
      {"a pig, but no hunt task", 0, 60, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    Entity* prey = row.quorl_prey ? &add_quorl(unit, 70, centre(4, 3))->entity : add_animal<Pig>(70, centre(4, 3), row.health, row.owner);
    // Set again for the quorl row, whose helper takes neither owner nor health. With owner 0 and
    // health 60, its kind is the only reason left to refuse it.
    prey->owner_id = player_id{row.owner};
    prey->health = row.health;
    if (row.destroyed) prey->lifecycle_state = ENTITY_STATE::DESTROYED;
    // A build task held by the same quorl: the pig would be fair prey, but the task names no
    // target.
    Task* task = row.hunt_task ? &hunt(70)->task : &add_task<BuildTask>(tile(3, 3))->task;
    AttackNode node{};
    EXPECT_EQ(run(&node.base, task), Result::FAILURE);
    EXPECT_EQ(prey->health, row.health);
  }
}

// Places a pig on either side of the reach and looks at the first tick, then runs on until the
// first strike lands.
TEST_F(Behaviour_Combat_Needs_Test, PreyBeyondFortyPixelsIsChasedFirst) {
  struct Row {
    const char* name;
    f32 offset;
    bool chased;
  };
  // The limit is inclusive: at exactly 40 px the quorl strikes without walking, and one pixel more
  // starts a chase.
  const Row rows[] = {{"41 px away", 41, true}, {"40 px away", 40, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    const vec2 start = centre(3, 3);
    Entity* pig = add_animal<Pig>(70, v2(start.x + row.offset, start.y), 60);
    HuntTask* task = hunt(70);
    AttackNode node{};
    ASSERT_EQ(run(&node.base, &task->task), Result::RUNNING);
    EXPECT_EQ(node.hascalculatedpath, row.chased);
    EXPECT_EQ(quorl->entity.p.x > start.x, row.chased) << "the chase steers toward the prey";
    if (row.chased) {
      // The quorl stands at x 3 * 32 + 16 = 112, so the pig at 112 + 41 = 153 is still within tile
      // 4.
      EXPECT_EQ(node.last_target_tile, (vec2l{4, 3}));
      EXPECT_FLOAT_EQ(node.repath_timer, 0.5f);
      // The attack timer does not run during the chase; in the other row it has already gained one
      // tick.
      EXPECT_EQ(node.attack_timer, 0.0f);
      EXPECT_EQ(journalled(Kind::ENTITY, QUORL), Op::UPDATE);
    } else {
      EXPECT_EQ(quorl->entity.p, start);
      EXPECT_FLOAT_EQ(node.attack_timer, DT);
    }
    // Once in reach the quorl stands still, and the first strike lands a second later.
    s32 ticks = 1;
    // The tick count at which the pig came into reach, or -1 until then. The near pig is in reach
    // from tick 0, and one tick has already been run above.
    s32 reached = row.chased ? -1 : 0;
    while (pig->health == 60 && ticks < 3 * 240) {
      // Measured before the tick is run, so the count covers the ticks spent out of reach.
      if (reached < 0 && distance(quorl->entity.p, pig->p) <= 40) reached = ticks;
      ASSERT_EQ(run(&node.base, &task->task), Result::RUNNING);
      ticks++;
    }
    EXPECT_EQ(pig->health, 35);
    ASSERT_GE(reached, 0);
    EXPECT_EQ(quorl->entity.v, v2(0, 0));
    // Counted from the moment of reach, so the time of the chase does not enter into it.
    EXPECT_NEAR(f32(ticks - reached) * DT, 1.0f, 2 * DT);
  }
}

// The pig stands on a tile that is walled in, so the path search from the quorl fails and the hunt
// ends on its first tick.
TEST_F(Behaviour_Combat_Needs_Test, PreyNoPathReachesFailsTheHuntWithAWarning) {
  wall_in(tile(8, 8));
  add_animal<Pig>(70, centre(8, 8), 60);
  HuntTask* task = hunt(70);
  AttackNode node{};
  // Created after the setup, so it captures what the run itself reports.
  Task_Log log;
  EXPECT_EQ(run(&node.base, &task->task), Result::FAILURE);
  EXPECT_EQ(log.count_containing(tprint("hunt path failed: quorl=900 task=% target=70 start=", task_id_of(task->task))), 1u);
}

// A meal takes one item: bread restores 50, a berry 20, up to 100. A meal that fills the quorl
// ends its eating until the next game hour (it is 12:10 here), so it does not start another
// meal a tick later when its hunger has fallen a hair below 100.
TEST_F(Behaviour_Combat_Needs_Test, EatingTakesOneItemOfFoodAndAFullQuorlWaitsForTheNextHour) {
  constexpr f64 NOW = 12 * 3600.0 + 600.0;
  constexpr f64 NEXT_HOUR = 13 * 3600.0;
  struct Row {
    const char* name;
    const Type_Info* food;
    s64 count;
    u64 food_owner;
    u64 eater;
    f32 hunger;
    Result result;
    s64 count_after;
    bool destroyed;
    f32 hunger_after;
    f64 retry_at;
  };
  // Bread at hunger 70 would give 120 and is capped at 100; at 50 it gives exactly 100, which
  // counts as full too. A full quorl gets NEXT_HOUR as its retry time, the others keep 0. The last
  // bread keeps its count of 1 and is flagged as destroyed instead of dropping to 0. A wrong food,
  // owner or eater changes nothing.
  const Row rows[] = {
      {"the last bread", &type_info_Bread, 1, PLAYER, QUORL, 70, Result::SUCCESS, 1, true, 100, NEXT_HOUR},
      {"one of three breads", &type_info_Bread, 3, PLAYER, QUORL, 20, Result::SUCCESS, 2, false, 70, 0},
      {"bread exactly fills", &type_info_Bread, 3, PLAYER, QUORL, 50, Result::SUCCESS, 2, false, 100, NEXT_HOUR},
      {"a berry", &type_info_Berry, 3, PLAYER, QUORL, 20, Result::SUCCESS, 2, false, 40, 0},
      {"a berry tops up", &type_info_Berry, 3, PLAYER, QUORL, 95, Result::SUCCESS, 2, false, 100, NEXT_HOUR},
      {"raw meat is no meal", &type_info_RawMeat, 3, PLAYER, QUORL, 20, Result::FAILURE, 3, false, 20, 0},
      {"another player's bread", &type_info_Bread, 3, 2, QUORL, 20, Result::FAILURE, 3, false, 20, 0},
      {"a meal for another quorl", &type_info_Bread, 3, PLAYER, 901, 20, Result::FAILURE, 3, false, 20, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    game_simulation.world_clock.elapsed_game_seconds = NOW;
    const u64 bread = held(row.food, row.count, row.food_owner, make_entity_owner(QUORL), tile(3, 3));
    // Reserved beforehand to show that a meal releases what is left of the stack.
    get_item_raw(bread)->state = ITEM_STATE::RESERVED;
    quorl->hunger = row.hunger;
    // Starts at 0, so any other value afterwards was set by the meal.
    quorl->timetable_retry_at = 0;
    auto* eat = add_task<EatTask>(tile(3, 3));
    eat->itemid = item_id{bread};
    eat->target_quorl_id = entity_id{row.eater};
    // Clears the entries made by the setup; otherwise the check for an untouched journal below
    // would see them.
    clear_journal(unit);
    EatNode node{};
    EXPECT_EQ(run(&node.base, &eat->task), row.result);
    // The raw lookup must still find a stack that is flagged as destroyed, since the last bread is
    // read through it.
    const ItemStack* stack = get_item_raw(bread);
    EXPECT_EQ(stack->count, row.count_after);
    EXPECT_EQ(has_flag(stack->state, ITEM_STATE::DESTROYED), row.destroyed);
    EXPECT_FLOAT_EQ(quorl->hunger, row.hunger_after);
    EXPECT_EQ(quorl->timetable_retry_at, row.retry_at);
    if (row.result == Result::SUCCESS) {
      EXPECT_EQ(quorl->state, QUORL_STATE::EATING);
      EXPECT_FALSE(has_flag(stack->state, ITEM_STATE::RESERVED));
      EXPECT_EQ(journalled(Kind::ITEM, bread), row.destroyed ? Op::DESTROY : Op::UPDATE);
    } else {
      EXPECT_EQ(journalled(Kind::ITEM, bread), Op::NONE);
    }
  }
}

// Runs one of the two cart leaves for a single tick and compares the cart, the quorl and the trade
// run. Both sides hold the link, the cart by its quorl's id and the quorl by its cart's id, so
// both are checked. A cart in another unit leaves everything as it was and returns RUNNING.
TEST_F(Behaviour_Combat_Needs_Test, HitchingAndParkingATradeRunsCart) {
  enum Leaf { HITCH, UNHITCH };
  struct Row {
    const char* name;
    Leaf leaf;
    bool cart_exists;
    bool other_unit;
    u64 hitched_to;
    Result result;
    CART_STATE cart_state;
    u64 towed;
  };
  const Row rows[] = {
      {"a parked cart is hitched", HITCH, true, false, 0, Result::SUCCESS, CART_STATE::HITCHED, 950},
      {"the quorl's own cart again", HITCH, true, false, QUORL, Result::SUCCESS, CART_STATE::HITCHED, 950},
      {"a cart hitched to another quorl", HITCH, true, false, 901, Result::FAILURE, CART_STATE::HITCHED, 0},
      {"a cart in another unit is waited for", HITCH, true, true, 0, Result::RUNNING, CART_STATE::PARKED, 0},
      {"no cart to hitch", HITCH, false, false, 0, Result::FAILURE, CART_STATE::NONE, 0},
      {"the cart is parked", UNHITCH, true, false, QUORL, Result::SUCCESS, CART_STATE::PARKED, 0},
      {"a cart that no longer exists is let go", UNHITCH, false, false, 0, Result::SUCCESS, CART_STATE::NONE, 0},
      {"a cart in another unit is waited for before parking", UNHITCH, true, true, QUORL, Result::RUNNING,
       CART_STATE::HITCHED, 950},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    Cart* cart = nullptr;
    if (row.cart_exists && row.other_unit) {
      // This unit starts at chunk 2, and tile 70 lies in chunk 70 / 32 = 2. The quorl's own unit
      // ends at tile 63.
      SimulationUnit* far = grass_unit({2, 0}, 2);
      Cart record;
      init(record, 950, PLAYER, centre(70, 3));
      entity_storage_add(far->entities, record);
      register_entity_in_simulation_unit(950, far);
      cart = reinterpret_cast<Cart*>(find_entity_in_storage(far->entities, 950));
    } else if (row.cart_exists) {
      cart = add_cart(950, centre(4, 3));
    }
    if (cart && row.hitched_to != 0) {
      cart->state = CART_STATE::HITCHED;
      cart->hitched_quorl_id = entity_id{row.hitched_to};
    }
    // Set for unhitching only. In the row with the quorl's own cart, the cart already names the
    // quorl while this is 0, so hitching again must restore it.
    quorl->towed_cart_id = entity_id{row.leaf == UNHITCH ? 950u : 0u};
    auto* run_task = add_task<TradeRunTask>(tile(3, 3));
    // Named even in the rows without a cart, so that the leaf looks for an id that does not exist.
    run_task->cartid = entity_id{950};
    clear_journal(unit);
    HitchCartNode hitch{};
    UnhitchCartNode unhitch{};
    EXPECT_EQ(run(row.leaf == HITCH ? &hitch.base : &unhitch.base, &run_task->task), row.result);
    EXPECT_EQ(static_cast<u64>(quorl->towed_cart_id), row.towed);
    if (cart) {
      EXPECT_EQ(cart->state, row.cart_state);
    }
    // Letting go of a missing cart succeeds too, but there is no cart to journal.
    const bool changed = row.cart_exists && row.result == Result::SUCCESS;
    EXPECT_EQ(journalled(Kind::ENTITY, 950), changed ? Op::UPDATE : Op::NONE);
    if (row.leaf == HITCH) {
      // A new trade run starts at TO_CART. It moves to OUTBOUND, and is journalled, only in the
      // rows where the cart is hitched.
      EXPECT_EQ(run_task->trade_state, changed ? TRADE_RUN_STATE::OUTBOUND : TRADE_RUN_STATE::TO_CART);
      EXPECT_EQ(journalled(Kind::TASK, task_id_of(run_task->task)), changed ? Op::UPDATE : Op::NONE);
      if (changed) {
        EXPECT_EQ(static_cast<u64>(cart->hitched_quorl_id), QUORL);
      }
    } else if (changed) {
      EXPECT_EQ(static_cast<u64>(cart->hitched_quorl_id), 0u);
    }
  }
}

// The walk leaf belongs to another update function and is refused even with a valid task. The
// other two are given no task and must fail without reading it.
TEST_F(Behaviour_Combat_Needs_Test, LeavesOfOtherKindsAndLeavesWithoutATaskFail) {
  auto* run_task = add_task<TradeRunTask>(tile(3, 3));
  WalkNode walk{};
  EatNode eat{};
  AttackNode attack{};
  EXPECT_EQ(run(&walk.base, &run_task->task), Result::FAILURE);
  EXPECT_EQ(run(&eat.base, nullptr), Result::FAILURE);
  EXPECT_EQ(run(&attack.base, nullptr), Result::FAILURE);
}

// Runs the sleep leaf for three ticks, then breaks one condition at a time on the same bed and
// task.
TEST_F(Behaviour_Combat_Needs_Test, SleepHoldsItsBedAndNeverEndsByItself) {
  Bed* bed = add_block<Bed>(40, {6, 6});
  ASSERT_NE(bed, nullptr);
  bed->block.owner_id = PLAYER;
  auto* sleep = add_task<SleepTask>(tile(6, 6));
  sleep->bedid = block_id{40};
  sleep->target_quorl_id = entity_id{QUORL};
  // Non-zero, so that the checks below show the sleep bringing the quorl to a halt.
  quorl->entity.v = v2(5, 5);
  quorl->entity.a = v2(1, 1);
  SleepNode node{};
  // The bed is claimed along the way, and the quorl's own claim must not turn it away on the later
  // ticks.
  for (int tick = 0; tick < 3; tick++) EXPECT_EQ(run(&node.node, &sleep->task), Result::RUNNING) << tick;
  EXPECT_EQ(quorl->state, QUORL_STATE::SLEEPING);
  EXPECT_EQ(quorl->entity.v, v2(0, 0));
  EXPECT_EQ(quorl->entity.a, v2(0, 0));
  EXPECT_EQ(bed->sleeping_quorl_id, QUORL) << "the free bed is claimed";

  bed->block.owner_id = 2;
  EXPECT_EQ(run(&node.node, &sleep->task), Result::FAILURE) << "another player's bed";
  // Restored first, so that the other quorl's id is the only cause of the next failure.
  bed->block.owner_id = PLAYER;
  sleep->target_quorl_id = entity_id{901};
  EXPECT_EQ(run(&node.node, &sleep->task), Result::FAILURE) << "another quorl's sleep";
  EXPECT_EQ(run(&node.node, nullptr), Result::FAILURE) << "no task";
}

}  // namespace
