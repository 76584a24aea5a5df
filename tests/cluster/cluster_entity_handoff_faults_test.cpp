// A quorl towing a loaded cart on a trade run from node a's unit to an exchange in node b's unit,
// with the hand-off's faults put into the real processes:
// - a loses the closure's answer and b drops the ENTITY_HANDOFF call: a finds the rows moved and
//   lets go of its copy, b activates the quorl at a lease renewal; on the way home b loses the
//   answer and cannot ask the store either: b pauses with the ambiguity line and ends, a
//   activates the quorl at a renewal, and what b still held is never written over a's rows;
// - a ends right after the commit, before it tells b: b activates the quorl at a renewal, and a
//   started again holds no second copy.
// No item is made or lost on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "support/world_seed/store_world_digest.h"
#include "support/world_seed/world_seed.h"
#include "targets/server/database/migrated_database_test.h"

namespace cluster_entity_handoff_faults_test {
namespace {

constexpr double FAULTS_START_SECONDS = 30;
constexpr double FAULTS_STEP_SECONDS = 40;  // placement, a walk across a chunk, a lease expiry
const std::string FAULTS_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718fa17";
const std::string FAULTS_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string FAULTS_LEASE_ACQUIRED = "Game node lease acquired node=";
const std::string FAULTS_ACTIVATED = "Entity handoff activated entity=";
const std::string FAULTS_PAUSED = "Simulation paused after ambiguous";
const std::string FAULTS_AMBIGUOUS =
    "Simulation paused after ambiguous entity handoff commit: fault injection failed the handoff resolution. "
    "Restart this node to reload PostgreSQL topology.";
const std::string FAULTS_EXITED = "Fault injection: exiting after handoff_commit.";
constexpr vec2l FAULTS_HOME_TILE{-4, 12};
constexpr vec2l FAULTS_EXCHANGE_TILE{3, 12};
// The cargo's ids: far above any a node or the seed hands out.
constexpr u64 FAULTS_CARGO_ID = (u64(4100) << 50) + 1;

// Verbose lines carry the activation (so its absence means the renewal's recovery did it), and
// each node writes its world digest at quit.
void faults_node_env(Cluster_Node& node) {
  cluster_log_verbose(node);
  node.env.push_back("QUORLS_WORLD_DIGEST=digest.txt");
}

// A node's output without the periodic lines of a verbose log, for failure messages.
std::string faults_filtered(const Cluster_Node& node) {
  return node.process ? cluster_quiet_output(node.process->output()) : std::string();
}

// How many lines of the node's quit digest describe the object ("entities id=5").
s64 faults_digest_count(const Cluster_Node& node, const std::string& key) {
  s64 n = 0;
  for (const std::string& line : world_digest_text_lines(read_file(node.process->path("digest.txt"))))
    if (world_digest_object(line).key == key) n++;
  return n;
}

// The ids of the trade run the test set up.
struct Faults_Run {
  u64 player = 0, run = 0, exchange = 0, cart = 0;
  std::string home_unit, far_unit, cargo;  // cargo: "logs, berries"
};

class Cluster_Entity_Handoff_Faults : public Migrated_Database_Test {
 protected:
  // The seeded world: two by two chunks in four units of one chunk; only the third chain's trade
  // run is left, its cart at home in the third unit (chunk (-1, 0)) loaded with logs and berries,
  // its exchange in the fourth (chunk (0, 0)), which is the heaviest, so it is the one b is given.
  void set_up_trade_run(Faults_Run& out) {
    World_Seed seed = seed_world(db, world_seed_trade_run_counts());
    ASSERT_TRUE(seed.ok) << seed.error;
    ASSERT_EQ(seed.unit_ids.size(), 4u);
    out.home_unit = std::to_string(seed.unit_ids[2]);
    out.far_unit = std::to_string(seed.unit_ids[3]);
    out.player = seed.player_ids[0];
    sql("DELETE FROM entities e USING entity_types t WHERE t.id = e.entity_type AND t.name = 'Quorl'");
    sql("DELETE FROM tasks t USING task_types k WHERE k.id = t.task_type AND k.name <> 'TradeRunTask'");
    ASSERT_EQ(sql(cluster_drop_reserved_ground_goods_sql()), "1") << "the logs the deleted haul held";
    std::istringstream row(sql("SELECT id || ' ' || (data->>'exchangeid') || ' ' || (data->>'cartid') FROM tasks"));
    ASSERT_TRUE(row >> out.run >> out.exchange >> out.cart);
    const std::string c = std::to_string(out.cart), r = std::to_string(out.run), e = std::to_string(out.exchange);
    const std::string hx = std::to_string(FAULTS_HOME_TILE.x), hy = std::to_string(FAULTS_HOME_TILE.y);
    const std::string ex = std::to_string(FAULTS_EXCHANGE_TILE.x), ey = std::to_string(FAULTS_EXCHANGE_TILE.y);
    sql("UPDATE blocks SET x = " + ex + ", y = " + ey + " WHERE id = " + e);
    sql("UPDATE entities SET x = " + std::to_string(FAULTS_HOME_TILE.x * 32 + 16) +
        ", y = " + std::to_string(FAULTS_HOME_TILE.y * 32 + 16) + " WHERE id = " + c);
    sql("UPDATE tasks SET location_x = " + hx + ", location_y = " + hy + ", data = data || jsonb_build_object("
        "'home_pos', jsonb_build_object('x', " + hx + ", 'y', " + hy + "), 'exchange_pos', jsonb_build_object('x', " +
        ex + ", 'y', " + ey + ")) WHERE id = " + r);
    ASSERT_EQ(sql("SELECT simulation_unit_id FROM entities WHERE id = " + c), out.home_unit);
    const std::string logs = std::to_string(FAULTS_CARGO_ID), berries = std::to_string(FAULTS_CARGO_ID + 1);
    const std::string p = std::to_string(out.player);
    out.cargo = logs + ", " + berries;
    sql("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) VALUES (" + logs +
        ", (SELECT id FROM item_types WHERE name = 'Log'), 5, 0, " + p + ", " + out.home_unit + "), (" + berries +
        ", (SELECT id FROM item_types WHERE name = 'Berry'), 3, 0, " + p + ", " + out.home_unit + ")");
    sql("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES (" + logs + ", 3, " +
        c + ", " + hx + ", " + hy + ", 0, 4), (" + berries + ", 3, " + c + ", " + hx + ", " + hy + ", 1, 4)");
    sql("UPDATE world_clock SET elapsed_game_seconds = 36000");
    sql("UPDATE simulation_units SET tick_cost_us = CASE WHEN id = " + out.far_unit + " THEN 900 ELSE 5 END");
    sql(cluster_keep_unit_costs_sql());
  }

  // Starts a (with its faults) and then b, deaf to a until the run is under way, so b is given
  // the far unit while the quorl still tows the cart through a's; logs the client in on a,
  // spawns the quorl some way off the cart and waits until it has taken the run. The quorl's id.
  void start_run(Cluster_Fixture& cluster, Test_Client& client, const Faults_Run& run, const std::string& a_faults,
                 const std::string& b_faults, u64& quorl) {
    Cluster_Node& a = cluster.node("a");
    ASSERT_TRUE(cluster.start("a", {"b"}, a_faults));
    ASSERT_TRUE(cluster.wait_for_output("a", FAULTS_ADMITTED, FAULTS_START_SECONDS)) << faults_filtered(a);
    ASSERT_TRUE(cluster.start("b", {"a"}, "block_host 127.0.0.1\n"));
    client.keep_replicated_objects();
    ASSERT_TRUE(client.log_in(server_game_port(a.env), a.host, "player00")) << faults_filtered(a);
    client.send(pack_rpc_subscribe_chunk({-1, 0}));
    client.send(pack_rpc_debug_set_world_clock(10 * 3600, 1));
    client.send(pack_rpc_debug_spawn_entity(run.player, ENTITY_TYPE::QUORL,
                                            {FAULTS_HOME_TILE.x, FAULTS_HOME_TILE.y + 16}));
    ASSERT_TRUE(client.pump_until([&] {
      const std::map<u64, std::string> runs = client.replicated_of_kind("TradeRunTask");
      return runs.count(run.run) && runs.at(run.run).find("state=RUNNING") != std::string::npos;
    }, FAULTS_STEP_SECONDS)) << faults_filtered(a);
    const std::map<u64, std::string> quorls = client.replicated_of_kind("Quorl");
    ASSERT_EQ(quorls.size(), 1u);
    quorl = quorls.begin()->first;
    cluster.set_faults("b", b_faults);
    const auto query = [&](const std::string& statement) { return sql(statement); };
    s64 x = 0, y = 0;
    ASSERT_TRUE(cluster_wait_for_ready_unit(query, "b", FAULTS_STEP_SECONDS, x, y)) << faults_filtered(cluster.node("b"));
    ASSERT_EQ(sql("SELECT owner_node_id FROM simulation_units WHERE id = " + run.far_unit), "b");
    ASSERT_EQ(sql("SELECT owner_node_id FROM simulation_units WHERE id = " + run.home_unit), "a");
  }

  // Item counts by kind over every stored stack (creatures', the ground's and the exchanges'
  // custody alike), "kind:count" in kind order.
  std::string item_counts() {
    return sql("SELECT coalesce(string_agg(k.name || ':' || s.total, ' ' ORDER BY k.name), '') FROM (SELECT "
               "item_type, sum(count) AS total FROM item_stacks GROUP BY item_type) s JOIN item_types k ON "
               "k.id = s.item_type");
  }
  // "unit revision" of a creature row whose stored snapshot is cleared (it is active on its
  // unit's node); empty while it waits for activation or is gone.
  std::string active_row(u64 id) {
    return sql("SELECT coalesce((SELECT simulation_unit_id || ' ' || revision FROM entities WHERE id = " +
               std::to_string(id) + " AND NOT deleted AND execution_state = '\\x'::bytea), '')");
  }
  s64 revision_of(u64 id) {
    const std::string text = sql("SELECT coalesce((SELECT revision::text FROM entities WHERE id = " +
                                 std::to_string(id) + "), '-1')");
    return std::stoll(text);
  }
  // Where the run's quorl, cart, cargo and task are filed: "quorl cart stacks task" unit ids.
  std::string filed(const Faults_Run& run, u64 quorl) {
    return sql("SELECT (SELECT simulation_unit_id FROM entities WHERE id = " + std::to_string(quorl) + ") || ' ' || "
               "(SELECT simulation_unit_id FROM entities WHERE id = " + std::to_string(run.cart) + ") || ' ' || "
               "(SELECT string_agg(DISTINCT simulation_unit_id::text, ',') FROM item_stacks WHERE id IN (" +
               run.cargo + ")) || ' ' || (SELECT executor_unit_id FROM tasks WHERE id = " + std::to_string(run.run) +
               ")");
  }
};

TEST_F(Cluster_Entity_Handoff_Faults, ALostClosureAnswerIsResolvedAndADroppedCallIsRecoveredAndAnUnknowableOnePauses) {
  Faults_Run run;
  set_up_trade_run(run);
  if (HasFatalFailure()) return;
  const std::string counts_before = item_counts();

  Cluster_Fixture cluster(database_url(), FAULTS_SECRET_HEX);
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  a.env.insert(a.env.end(), {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=player00"});
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  faults_node_env(a);
  faults_node_env(b);
  const auto both = [&] { return faults_filtered(a) + "\n---- b\n" + faults_filtered(b); };
  Test_Client client;
  u64 quorl = 0;
  // a loses the closure's answer; b drops the call that would tell it.
  start_run(cluster, client, run, "lose_result handoff_closure\n", "drop_node_call ENTITY_HANDOFF\n", quorl);
  if (HasFatalFailure()) return;
  const s64 revision = revision_of(quorl);

  // a resolves the outcome from the store and lets go of the quorl and the cart as after a plain
  // commit; b activates them at a renewal, with the cargo and the run, under its unit.
  EXPECT_TRUE(client.pump_until([&] {
    return client.replicated_of_kind("Quorl").count(quorl) == 0 && client.replicated_of_kind("Cart").count(run.cart) == 0;
  }, FAULTS_STEP_SECONDS)) << both();
  EXPECT_TRUE(cluster_poll([&] { return active_row(quorl).rfind(run.far_unit + " ", 0) == 0; }, FAULTS_STEP_SECONDS))
      << active_row(quorl) << "\n" << both();
  // The row moved once: the closure's revision + 1, from the revision a last stored.
  EXPECT_GT(revision_of(quorl), revision);
  EXPECT_EQ(filed(run, quorl), run.far_unit + " " + run.far_unit + " " + run.far_unit + " " + run.far_unit);
  EXPECT_EQ(cluster.count_output("b", FAULTS_ACTIVATED), 0) << both();
  EXPECT_EQ(cluster.count_output("a", FAULTS_PAUSED), 0) << both();
  EXPECT_EQ(cluster.count_output("a", "Committed entity handoff could not notify target"), 0) << both();
  EXPECT_EQ(item_counts(), counts_before);

  // On the way home b loses the answer and cannot ask the store: it pauses and ends, and a
  // activates the quorl the closure moved into its unit at a renewal.
  cluster.set_faults("b", "lose_result handoff_closure\nfail handoff_resolution\n");
  EXPECT_TRUE(cluster.wait_for_output("b", FAULTS_AMBIGUOUS, FAULTS_STEP_SECONDS * 2)) << both();
  EXPECT_EQ(cluster.count_output("b", FAULTS_PAUSED), 1) << both();
  EXPECT_TRUE(cluster_poll([&] { return active_row(quorl).rfind(run.home_unit + " ", 0) == 0; }, FAULTS_STEP_SECONDS))
      << active_row(quorl) << "\n" << both();
  EXPECT_EQ(cluster.count_output("a", FAULTS_ACTIVATED), 0) << both();
  // b ends at its next renewal, after a final flush that must not write its paused copy (on
  // b's side of the border, at an older revision) over the rows a holds. Once b is gone a may
  // merge and hydrate its units again, so the rows are judged by their side and revision.
  const s64 activated_revision = revision_of(quorl);
  EXPECT_TRUE(cluster_poll([&] { return !b.process->running(); }, FAULTS_STEP_SECONDS)) << both();
  const std::string west = "SELECT string_agg((x < 0)::text, ' ') FROM entities WHERE id IN (" +
                           std::to_string(quorl) + ", " + std::to_string(run.cart) + ")";
  EXPECT_EQ(sql(west), "true true");
  EXPECT_GE(revision_of(quorl), activated_revision);
  EXPECT_EQ(item_counts(), counts_before);

  std::map<std::string, int> codes = cluster.stop_all(30);
  EXPECT_EQ(codes["a"], 0) << faults_filtered(a);
  EXPECT_EQ(codes["b"], 1) << faults_filtered(b);
  // a holds the quorl and the cart once (b kept its paused copy in memory to its end).
  const std::string q = "entities id=" + std::to_string(quorl), c = "entities id=" + std::to_string(run.cart);
  EXPECT_EQ(faults_digest_count(a, q), 1);
  EXPECT_EQ(faults_digest_count(a, c), 1);
  EXPECT_EQ(sql(west), "true true");
  EXPECT_EQ(item_counts(), counts_before);
}

TEST_F(Cluster_Entity_Handoff_Faults, ANodeEndingBetweenCommitAndCallLeavesTheQuorlToTheTargetsRecoveryOnly) {
  Faults_Run run;
  set_up_trade_run(run);
  if (HasFatalFailure()) return;
  const std::string counts_before = item_counts();

  Cluster_Fixture cluster(database_url(), FAULTS_SECRET_HEX);
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  a.env.insert(a.env.end(), {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=player00"});
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  faults_node_env(a);
  faults_node_env(b);
  const auto both = [&] { return faults_filtered(a) + "\n---- b\n" + faults_filtered(b); };
  Test_Client client;
  u64 quorl = 0;
  start_run(cluster, client, run, "exit_after handoff_commit\n", "", quorl);
  if (HasFatalFailure()) return;

  // a ends at once after the commit, so b hears nothing: its renewal activates the quorl, the
  // cart, the cargo and the run under its unit.
  ASSERT_TRUE(cluster_poll([&] { return !a.process->running(); }, FAULTS_STEP_SECONDS)) << both();
  EXPECT_EQ(a.process->wait_exit(0), 1);
  EXPECT_EQ(cluster.count_output("a", FAULTS_EXITED), 1) << both();
  EXPECT_TRUE(cluster_poll([&] { return active_row(quorl).rfind(run.far_unit + " ", 0) == 0; }, FAULTS_STEP_SECONDS))
      << active_row(quorl) << "\n" << both();
  EXPECT_EQ(filed(run, quorl), run.far_unit + " " + run.far_unit + " " + run.far_unit + " " + run.far_unit);
  EXPECT_EQ(cluster.count_output("b", FAULTS_ACTIVATED), 0) << both();
  EXPECT_EQ(item_counts(), counts_before);

  // a started again (once its old lease has run out) rejoins; neither node holds a second copy.
  bool acquired = false;
  for (int attempt = 0; attempt < 20 && !acquired; attempt++) {
    ASSERT_TRUE(cluster.start("a", {"b"}));
    acquired = cluster_poll([&] {
      return !a.process->running() || a.process->output().find(FAULTS_LEASE_ACQUIRED) != std::string::npos;
    }, FAULTS_STEP_SECONDS) && a.process->running();
    if (!acquired) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(acquired) << both();
  ASSERT_TRUE(cluster.wait_for_output("a", FAULTS_ADMITTED, FAULTS_STEP_SECONDS)) << both();
  const auto query = [&](const std::string& statement) { return sql(statement); };
  s64 x = 0, y = 0;
  ASSERT_TRUE(cluster_wait_for_ready_unit(query, "a", FAULTS_STEP_SECONDS, x, y)) << both();
  const std::string quorl_owner =
      sql("SELECT u.owner_node_id FROM entities e JOIN simulation_units u ON u.id = e.simulation_unit_id WHERE e.id = " +
          std::to_string(quorl));
  ASSERT_TRUE(quorl_owner == "a" || quorl_owner == "b") << quorl_owner;
  std::map<std::string, int> codes = cluster.stop_all(30);
  EXPECT_EQ(codes["a"], 0) << faults_filtered(a);
  EXPECT_EQ(codes["b"], 0) << faults_filtered(b);
  const std::string q = "entities id=" + std::to_string(quorl);
  EXPECT_EQ(faults_digest_count(a, q) + faults_digest_count(b, q), 1) << quorl_owner;
  EXPECT_EQ(faults_digest_count(cluster.node(quorl_owner), q), 1) << quorl_owner;
  EXPECT_EQ(cluster.count_output("a", FAULTS_PAUSED) + cluster.count_output("b", FAULTS_PAUSED), 0) << both();
  EXPECT_EQ(item_counts(), counts_before);
}

}  // namespace
}  // namespace cluster_entity_handoff_faults_test
