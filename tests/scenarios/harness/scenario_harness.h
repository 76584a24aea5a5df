#pragma once
// Whole-simulation scenarios in one process: the server's own start-up (`init`) against a fresh
// test database and a temporary game root, a world of simulation units built by the terrain and
// population generators, players, game commands queued as a client's call queues them, and
// frames of the server's own phases, each running one fixed tick on the real worker group with
// the real assignment claim, commits and frame flush. A scenario asserts on the world (and on
// the database) after N ticks, or once a condition holds.
// State: main thread only. One scenario per process: the server's globals are never reset, so
// ctest runs each case in its own process. A failed scenario prints the tail of its log; with
// QUORLS_SCENARIO_LOG=<file> every scenario writes its whole log there.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"
#include "support/database_fixture.h"

class Captured_Log;
class Temporary_Game_Root;
struct SimulationUnit;
struct Socket_Host;

// One drained command and the result the server handed to the actor's reply.
struct Scenario_Command_Outcome {
  AuthenticatedGameCommand command{};
  AuthoritativeCommandResult result{};
};

// A stack lying in the world, with its tile.
struct Scenario_World_Stack {
  ItemStack* stack = nullptr;
  world_tile pos{};
};

class Scenario_Test : public Database_Test {
 protected:
  static constexpr const char* NODE_ID = "scenario-node";

  Scenario_Test();
  // false: SetUp prepares the database, the game root and the log but starts no server; the
  // scenario calls start_server() itself (in a child process, or after one has run).
  explicit Scenario_Test(bool start_in_set_up);
  ~Scenario_Test() override;

  void SetUp() override;
  void TearDown() override;
  // True: the game root holds the repository's default data before the server starts; false
  // (the default): an empty data folder, whose default objects the server writes from the
  // records' initialisers.
  virtual bool plays_on_default_data() const { return false; }

  // The server's start-up (`init`) on this test's database; once per process.
  void start_server();
  // Gives the client host, set aside at start-up, back to the server: a scenario that hands the
  // world over to the server's own frame loop, which services it every frame.
  void return_client_host();

  // ---- the world
  // The unit of this node over `size` x `size` chunks from chunk `min`, once it is ready and the
  // node admitted: start-up claims the world's root, (-1, -1) with side 2, and hydrates it from
  // the store through the generation workers, so its chunks hold the seeded world (terrain,
  // trees, ore, bushes and animals under their generated ids). Null and a test failure when that
  // unit does not become ready.
  SimulationUnit* add_unit(vec2l min, s64 size);
  // Clears the seeded world's trees, ore and bushes from the tiles from `min` to `max`
  // (inclusive) the way the world removes a depleted one: marked destroyed and journalled, so the
  // store keeps their tombstones. For scenarios that need open ground; runs one tick.
  void clear_ground(vec2l min, vec2l max);
  // A player with the account row and the authoritative record a login brings.
  Player* add_player(u64 id);
  // A stack of the owner's goods put on the ground by the item runtime and journalled like any
  // spawn, so the store learns of it through the committed changes; its id (0 and a test failure
  // when the tile does not take it).
  u64 lay_down(const Type_Info* kind, s64 count, u64 owner, vec2l tile);

  // ---- commands
  // Queues the command for the next tick as a client's remote call does; false when refused.
  bool submit(u64 actor, const GameCommand& command);
  const std::vector<Scenario_Command_Outcome>& outcomes() const { return outcomes_; }
  // The latest outcome of the actor's command of this type; null when none was drained yet.
  const Scenario_Command_Outcome* outcome_of(u64 actor, GameCommandType type) const;
  // Whether that latest outcome succeeded; false when none was drained yet.
  bool command_ok(u64 actor, GameCommandType type) const {
    const Scenario_Command_Outcome* outcome = outcome_of(actor, type);
    return outcome && outcome->result.ok;
  }

  // ---- time
  // Runs whole frames of the server until `count` more ticks completed. A fatal test failure
  // when the tick stops advancing or the server asks to exit. On return every write the frames
  // sent has been committed, so the store can be asserted on.
  void run_ticks(u64 count);
  // Runs ticks until `done` holds after a tick, at most `max_ticks`; whether it held. The
  // store is settled on return, as after run_ticks.
  bool run_until(const std::function<bool()>& done, u64 max_ticks);
  // Runs frames until `done` holds after one, at most `max_frames`, with a millisecond between
  // frames for the generation workers and the lease clock; whether it held. Unlike run_until the
  // tick may stand still meanwhile, as it does while the node hydrates units it was given. A test
  // failure and false when the server asks to exit. The store is settled on return.
  bool run_frames_until(const std::function<bool()>& done, s32 max_frames);
  u64 tick() const;

  // ---- looking at the world
  std::vector<Quorl*> quorls_of(u64 owner);
  // Live stacks of the kind (any kind for null) and owner lying on the ground, in unit order.
  std::vector<Scenario_World_Stack> world_stacks(const Type_Info* kind, u64 owner);
  // The live tree nearest the tile (ties: the first in chunk storage order); null when none.
  Tree* nearest_tree(world_tile from);
  // The `count` live trees nearest the tile, nearest first (ties as above); fewer when the
  // world has fewer.
  std::vector<Tree*> nearest_trees(world_tile from, size_t count);
  // The `count` live bushes nearest the tile, nearest first (ties as for trees).
  std::vector<Bush*> nearest_bushes(world_tile from, size_t count);
  // Every assertion report since SetUp (they are collected, not fatal, during a scenario).
  std::vector<std::string> assertion_reports() const;
  // Every log line since SetUp whose text contains `needle`, in order (the Tasks section is on).
  std::vector<std::string> log_lines_containing(std::string_view needle) const;

 private:
  void run_one_frame();
  void run_frames_for_ticks(u64 count);
  // Frames follow one another without the real loop's pacing, faster than the store commits a
  // batch: waits for every result of what was sent.
  void settle_store();

  std::unique_ptr<Temporary_Game_Root> game_root_;
  std::unique_ptr<Captured_Log> log_;
  std::vector<Scenario_Command_Outcome> outcomes_;
  Socket_Host* client_host_ = nullptr;
  u64 next_request_id_ = 1;
  bool started_ = false;
  bool start_in_set_up_ = true;
};

// The centre of a tile in world pixels.
vec2 scenario_tile_centre(world_tile tile);
