// Two real nodes over a small seeded world at work, under the sanitizers: b joins a, both tick,
// and a clean stop leaves the store holding exactly what the two nodes held at quit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/world_seed/store_world_digest.h"
#include "support/world_seed/world_seed.h"
#include "targets/server/database/migrated_database_test.h"

namespace cluster_smoke_test {
namespace {

constexpr double SMOKE_START_SECONDS = 60;  // a sanitizer build starts slowly
const std::string SMOKE_SECRET_HEX = "5e0ce5a7000102030405060708090a0b0c0d0e0f1011121314151617181920aa";

class Cluster_Smoke : public Migrated_Database_Test {};

TEST_F(Cluster_Smoke, BJoinsBothTickAndACleanStopKeepsWhatBothHeld) {
  World_Seed_Counts counts;
  counts.chunks_per_side = 2;
  counts.unit_side = 1;
  counts.players = 2;
  counts.quorls = 40;
  counts.quorls_per_chain = 4;
  const World_Seed seed = seed_world(db, counts);
  ASSERT_TRUE(seed.ok) << seed.error;
  sql("UPDATE world_clock SET elapsed_game_seconds = 10 * 3600 WHERE id = 1");  // working hours

  Cluster_Fixture cluster(database_url(), SMOKE_SECRET_HEX);
  for (const auto& [id, host] : {std::pair<std::string, std::string>{"a", "127.0.0.1"}, {"b", "127.0.0.2"}}) {
    Cluster_Node& node = cluster.add(id, host);
    node.env.push_back("QUORLS_WORLD_DIGEST=digest.txt");
  }
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", "Game node admitted at exact simulation boundary tick=", SMOKE_START_SECONDS))
      << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("a", "Game node b joined the simulation at tick ", SMOKE_START_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n" << cluster.node("b").process->output();
  ASSERT_TRUE(cluster.wait_for_output("b", "Game node admitted at exact simulation boundary tick=", SMOKE_START_SECONDS));

  // b ticks on with a, then both stop cleanly.
  const std::string tick = "torvane_server_simulation_tick";
  const s64 b_first = cluster.metric_number("b", tick);
  const double ends = cluster_now() + 20;
  while (cluster.metric_number("b", tick) < b_first + 5 && cluster_now() < ends)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(cluster.metric_number("b", tick), b_first + 5);
  EXPECT_GE(cluster.metric_number("a", tick), b_first + 4);

  const std::map<std::string, int> codes = cluster.stop_all(30);
  // Queued tasks belong to no unit: both nodes hold them, so the union keeps each object once.
  std::map<std::string, std::string> held_by_key;
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes.at(id), 0) << id << cluster.node(id).process->output();
    for (const std::string& line : world_digest_text_lines(read_file(cluster.node(id).process->path("digest.txt")))) {
      // Terrain generation's own objects (ids with bit 62) are stored only once changed.
      const std::string object_id = digest_field(line, line.rfind("item_slots ", 0) == 0 ? "stack_id" : "id");
      if ((std::stoull("0" + object_id) >> 62) == 0) held_by_key.emplace(world_digest_object(line).key, line);
    }
  }
  std::vector<std::string> held;
  for (const auto& [key, line] : held_by_key) held.push_back(line);
  Store_World_Digest stored = read_store_world_digest(db);
  ASSERT_TRUE(stored.ok) << stored.error;
  std::vector<World_Digest_Object> stored_seeded;
  for (const World_Digest_Object& object : stored.objects) {
    const std::string line = object.body + object.fence;
    const std::string object_id = digest_field(line, line.rfind("item_slots ", 0) == 0 ? "stack_id" : "id");
    if ((std::stoull("0" + object_id) >> 62) == 0) stored_seeded.push_back(object);
  }
  EXPECT_EQ(world_digest_first_difference(stored_seeded, world_digest_objects(held)), "");
}

}  // namespace
}  // namespace cluster_smoke_test
