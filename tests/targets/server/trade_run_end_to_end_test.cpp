// A cart trade run end to end on the server's own pieces: the run scheduled as the command does,
// the loads and then the run claimed through the durable claim on a real database, and the
// quorl's per-tick update carrying it out until the goods sit in the exchange's custody for their
// owner and the cart stands parked at home again.
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/domain/players.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/trade_route.h"
#include "game/world/world_ports.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/task_store_fixture.h"

namespace {

constexpr f32 TICK = 1.0f / 240.0f;

class Trade_Run_End_To_End_Test : public Task_Store_Test {
 protected:
  static constexpr u64 QUORL = 100;
  static constexpr u64 CART = 200;
  static constexpr u64 BERRIES = 300;
  static constexpr vec2l HOME = {6, 6};
  static constexpr vec2l GOODS = {9, 6};
  static constexpr vec2l EXCHANGE = {20, 12};

  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    current = this;
    task_store_port.claim_task_assignment = claim_on_test_database;
    world_ports().block_cdo = [](const Type_Info* kind) -> const Block* {
      static const Exchange exchange_default{};
      return kind == &type_info_Exchange ? &exchange_default.block : nullptr;
    };
  }
  void TearDown() override {
    if (exchange) deinit_exchange_authoritative_runtime(exchange);
    world_ports().block_cdo = nullptr;
    task_store_port = default_task_store_port();
    current = nullptr;
    Task_Store_Test::TearDown();
  }

  // The server's claim, on this test's own connection.
  static Task_Claim_Result claim_on_test_database(Task* task, Quorl* quorl, SimulationUnit* unit) {
    return db_claim_task_assignment_for_port(current->db(), task, quorl, unit);
  }

  // A deployed cart of the owner, parked on its tile.
  Cart* parked_cart(vec2l at) {
    Cart record;
    init(record, CART, OWNER, centre(at.x, at.y));
    record.state = CART_STATE::PARKED;
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(CART, unit);
    return reinterpret_cast<Cart*>(find_entity_in_storage(unit->entities, CART));
  }

  // What the server's frame flush does with the task entries the tick journalled (the journal
  // then starts afresh): an updated task's row is written with the store's fenced upsert, a
  // finished one's row deleted. This test's tick runs assignment and the quorl update only, so
  // it writes the rows itself.
  void flush_journalled_tasks() {
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      if (change.kind != CommittedWorldObjectKind::TASK) continue;
      if (change.operation == CommittedWorldOperation::DESTROY) {
        Db_Result<bool> deleted = db_delete_task(db(), change.id);
        ASSERT_TRUE(deleted.ok) << deleted.error;
        continue;
      }
      Task* task = get_task(change.id);
      ASSERT_NE(task, nullptr) << "journalled task " << change.id;
      Db_Result<bool> written = db_upsert_task(db(), task);
      ASSERT_TRUE(written.ok && written.value) << written.error;
      task_persistence_mark_saved(task);
    }
    reset_committed_change_journal(&unit->committed_changes);
  }

  static inline Trade_Run_End_To_End_Test* current = nullptr;
  Exchange* exchange = nullptr;

 private:
};

// One quorl, the owner's parked cart, five berries three tiles away and an exchange: the run's
// load is claimed and carried out first, then the run itself; the berries end in the exchange's
// custody as the owner's free holdings and the cart is parked, unhitched, back home.
TEST_F(Trade_Run_End_To_End_Test, TheGoodsReachTheExchangeAndTheCartParksAtHome) {
  Quorl* q = quorl(QUORL);
  Cart* cart = parked_cart(HOME);
  ASSERT_NE(cart, nullptr);
  stack(BERRIES, &type_info_Berry, 5, tile(GOODS.x, GOODS.y));
  BlockSpawnResult spawned = spawn_block_in_world<Exchange>(OWNER, EXCHANGE);
  ASSERT_TRUE(spawned.ok);
  exchange = get_exchange_globally_raw(spawned.id);
  ASSERT_NE(exchange, nullptr);

  Player* player = get_player(OWNER);
  ASSERT_NE(player, nullptr);
  TradeRunTask* run = schedule_trade_run(player, cart, exchange, &type_info_Berry);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->task.children.count, 1);
  const u64 run_id = task_id_of(run->task);
  const u64 load_id = static_cast<u64>(run->task.children[0]);
  EXPECT_EQ(run->home_pos, tile(HOME.x, HOME.y));

  // The tick's order: assignment on the main thread, the quorl's update in the unit phase, then
  // the flush of the changed task rows (the run's claim waits until its load's row is done).
  // The milestones are noted as they pass, so a run that stalls says where.
  bool load_claimed = false, load_done = false, run_claimed = false, cart_at_exchange = false;
  const vec2 exchange_centre = centre(EXCHANGE.x, EXCHANGE.y);
  for (s64 t = 0; t < 240 * 120 && run->task.state != TASK_STATE::COMPLETED; t++) {
    assign_queued_tasks_before_simulation_units();
    update(*q, TICK);
    ASSERT_NO_FATAL_FAILURE(flush_journalled_tasks());
    game_simulation.authoritative_scheduling_seconds += TICK;
    Task* load = get_task(load_id);
    if (q->assigned && static_cast<u64>(q->taskid) == load_id) load_claimed = true;
    if (!load || load->state == TASK_STATE::COMPLETED) load_done = true;
    if (q->assigned && static_cast<u64>(q->taskid) == run_id) run_claimed = true;
    // The quorl stops on a tile beside the exchange with the cart in tow behind it.
    if (distance(cart->entity.p, exchange_centre) <= 3 * 32.0f) cart_at_exchange = true;
  }
  ASSERT_TRUE(load_claimed) << "the load was never claimed";
  ASSERT_TRUE(load_done) << "the load never completed";
  ASSERT_TRUE(run_claimed) << "the run was never claimed after its load";
  EXPECT_TRUE(cart_at_exchange) << "the goods went to the exchange on the cart";
  EXPECT_EQ(run->task.state, TASK_STATE::COMPLETED);
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0") << "both rows went with their tasks";

  EXPECT_EQ(exchange_asset_amount(exchange, OWNER, &type_info_Berry, false), 5);
  EXPECT_EQ(exchange_asset_amount(exchange, OWNER, &type_info_Berry, true), 0);
  EXPECT_EQ(cart_cargo_count(cart), 0);
  // Home is where the quorl stops; the cart, towed behind it, is left where the tow let it rest:
  // within the tow's 24 px of the home tile's centre (unhitching does not move it).
  EXPECT_EQ(world_to_tile(q->entity.p, 0), world_tile{HOME});
  EXPECT_LE(distance(cart->entity.p, centre(HOME.x, HOME.y)), 24.5f);
  EXPECT_EQ(cart->state, CART_STATE::PARKED);
  EXPECT_EQ(static_cast<u64>(cart->hitched_quorl_id), 0u);
  EXPECT_EQ(static_cast<u64>(q->towed_cart_id), 0u);
  EXPECT_FALSE(q->assigned);
  EXPECT_TRUE(fail_closed_calls.empty());
}

}  // namespace
