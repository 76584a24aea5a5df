// The seeded world (see world_seed.h).
#include "support/world_seed/world_seed.h"

#include <sodium.h>

#include <map>
#include <set>
#include <utility>

#include "engine/format.h"
#include "game/entity/creatures.h"
#include "game/entity/quorl_names.h"
#include "game/item/item_pool.h"
#include "game/item/item_storage_port.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/noise.h"
#include "game/world/population.h"
#include "game/world/terrain.h"
#include "targets/server/database/accounts/database_account_writes.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/database/topology/database_topology_changes.h"

namespace {

constexpr u64 SEED_LEASE = 0x5eed;
constexpr s64 CHUNK_TILES = 32;
constexpr s64 TILE_PIXELS = 32;
// Work sites lie on a grid of 3 x 3 tiles in each chunk's first rows, each with the 2 x 2 tiles
// from its corner clear of anything terrain generation places; quorls stand in the rows after.
constexpr s64 SITE_STEP = 3;
constexpr s64 SITES_PER_ROW = CHUNK_TILES / SITE_STEP;
constexpr s64 FIRST_QUORL_ROW = 20;
constexpr s64 SITES_PER_CHUNK = SITES_PER_ROW * (FIRST_QUORL_ROW / SITE_STEP);


struct Seed_Unit {
  u64 id = 0;
  vec2l min;  // chunk keys
};

// The item model's pools, locators and holders' slot storages while the seed writes its stacks:
// the stack writer finds a stack's slot through them, and none of the seeded holders (carts,
// workshops, exchanges) stands in the simulation's world.
struct Seed_Items {
  std::map<u64, ItemLocator> locators;
  std::map<u64, ItemPool> pools;  // by unit id
  std::map<std::pair<u8, u64>, ItemSlotStorage> holders;

  ~Seed_Items() {
    for (auto& [id, pool] : pools) {
      array_free(pool.stacks);
      array_free(pool.placements);
    }
    for (auto& [owner, storage] : holders) array_free(storage.slots);
  }
};
Seed_Items* seed_items = nullptr;

Item_Storage_Port seed_item_port() {
  Item_Storage_Port port;
  port.get_item_locator = [](u64 id, ItemLocator* out) {
    auto found = seed_items->locators.find(id);
    if (found == seed_items->locators.end()) return false;
    *out = found->second;
    return true;
  };
  port.set_item_locator = [](u64 id, ItemLocator locator) { seed_items->locators[id] = locator; };
  port.remove_item_locator = [](u64 id) { seed_items->locators.erase(id); };
  port.get_item_pool = [](u64 pool_id) -> ItemPool* {
    auto found = seed_items->pools.find(pool_id);
    return found == seed_items->pools.end() ? nullptr : &found->second;
  };
  port.resolve_item_slot_storage = [](ItemOwner owner) {
    return &seed_items->holders[{static_cast<u8>(owner.kind), owner.key}];
  };
  port.get_entity_raw = [](u64) -> Entity* { return nullptr; };
  port.current_worker_unit = [](u64*) { return false; };
  return port;
}

struct Seeder {
  DatabaseState& db;
  const World_Seed_Counts& counts;
  World_Seed& out;
  std::vector<Seed_Unit> units;
  u64 next_id = 0;
  std::vector<s64> site_cursor;   // per unit: the next site to try
  std::vector<s64> quorl_cursor;  // per unit: the next quorl tile to try
  std::set<std::pair<s64, s64>> larder_tiles;

  bool fail(std::string error) {
    if (out.error.empty()) out.error = std::move(error);
    return false;
  }
  template <typename T>
  bool check(const Db_Result<T>& result, const char* what) {
    return result.ok ? true : fail(tprint("%: %", what, result.error));
  }
  bool exec(const std::string& statement) {
    PGresult* r = db_pq_exec_params(db, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) fail(tprint("%: %", statement, PQerrorMessage(db.connection)));
    PQclear(r);
    return ok;
  }
  std::string query(const std::string& statement) {
    PGresult* r = db_pq_exec_params(db, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    std::string value;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      value = PQgetvalue(r, 0, 0);
    } else {
      fail(tprint("%: %", statement, PQerrorMessage(db.connection)));
    }
    PQclear(r);
    return value;
  }
  u64 id() { return next_id++; }

  // A stack of the player's held by `holder` at tile `at` in unit `unit`, written through the
  // stack writer; `state` holds its flags (RESERVED for goods a haul already claims). The
  // stack's id goes to `out_id` when given.
  bool items(const Type_Info* kind, s64 count, u64 owner, ItemOwner holder, world_tile at, s64 unit,
             ITEM_STATE state = ITEM_STATE::NONE, u64* out_id = nullptr) {
    const u64 unit_id = units[size_t(unit)].id;
    ItemSlot slot{};
    slot.owner = holder;
    slot.pos = at;
    slot.index = resolve_item_slot_storage(holder)->slots.count;
    ItemStack stack = create_item_stack(kind, count, id(), owner);
    stack.state = state;
    if (!item_pool_add(unit_id, stack, slot)) return fail(tprint("stack % could not be placed", stack.id));
    if (!check(db_upsert_item(db, get_item_raw(stack.id)), "stack")) return false;
    out.stacks++;
    if (out_id) *out_id = stack.id;
    return true;
  }

  // The unit's n-th chunk, row by row.
  vec2l unit_chunk(s64 unit, s64 n) const {
    const vec2l min = units[size_t(unit)].min;
    return vec2l{min.x + n % counts.unit_side, min.y + n / counts.unit_side};
  }
  // Grass where generation places no block (trees, ore and bushes are left out by their
  // chances alone, which is stricter than generation itself).
  static bool tile_clear(world_tile t) {
    return procedural_terrain_type(t) == TILE_TYPE::GRASS && world_tile_chance(t, SALT_TREE) <= TREE_CHANCE_THRESHOLD &&
           world_tile_chance(t, SALT_IRON_ORE) <= IRON_ORE_CHANCE_THRESHOLD &&
           world_tile_chance(t, SALT_BUSH) <= BUSH_CHANCE_THRESHOLD;
  }
  // The unit's next site whose 2 x 2 tiles are clear; false when the unit has none left.
  bool next_site(s64 unit, world_tile& out_tile) {
    const s64 limit = counts.unit_side * counts.unit_side * SITES_PER_CHUNK;
    for (s64& k = site_cursor[size_t(unit)]; k < limit;) {
      const vec2l c = unit_chunk(unit, k / SITES_PER_CHUNK);
      const s64 in_chunk = k % SITES_PER_CHUNK;
      k++;
      const world_tile t = make_world_tile(c.x * CHUNK_TILES + (in_chunk % SITES_PER_ROW) * SITE_STEP,
                                           c.y * CHUNK_TILES + (in_chunk / SITES_PER_ROW) * SITE_STEP);
      if (tile_clear(t) && tile_clear(t + make_world_tile(1, 0)) && tile_clear(t + make_world_tile(0, 1)) &&
          tile_clear(t + make_world_tile(1, 1))) {
        out_tile = t;
        return true;
      }
    }
    return fail("a unit has no clear work site left");
  }
  // The unit's next clear tile in its quorl rows, round and round (several quorls to a tile once
  // every tile has one); false when the unit has none there. A quorl standing on a tree, ore or
  // bush could never take a step.
  bool next_quorl_tile(s64 unit, world_tile& out_tile) {
    const s64 per_chunk = CHUNK_TILES * (CHUNK_TILES - FIRST_QUORL_ROW);
    const s64 limit = counts.unit_side * counts.unit_side * per_chunk;
    for (s64 tries = 0; tries < limit; tries++) {
      // The unit's chunks in turn, so its quorls spread over all of them.
      const s64 chunks = counts.unit_side * counts.unit_side;
      const s64 k = quorl_cursor[size_t(unit)]++ % limit;
      const vec2l c = unit_chunk(unit, k % chunks);
      const s64 in_chunk = k / chunks;
      const world_tile t =
          make_world_tile(c.x * CHUNK_TILES + in_chunk % CHUNK_TILES, c.y * CHUNK_TILES + FIRST_QUORL_ROW + in_chunk / CHUNK_TILES);
      if (tile_clear(t)) {
        out_tile = t;
        return true;
      }
    }
    return fail("a unit has no clear tile for its quorls");
  }
  static vec2 tile_centre(world_tile t) {
    return vec2{f32(t.x * TILE_PIXELS + TILE_PIXELS / 2), f32(t.y * TILE_PIXELS + TILE_PIXELS / 2)};
  }
  u64 player(s64 i) const { return out.player_ids[size_t(i % s64(out.player_ids.size()))]; }

  bool topology() {
    const s64 side = counts.chunks_per_side;
    const s64 unit = counts.unit_side;
    if (side < 2 || (side & (side - 1)) != 0 || unit < 1 || (unit & (unit - 1)) != 0 || unit > side) {
      return fail("the square's side and the unit side must be powers of two, the square at least 2");
    }
    if (query("SELECT count(*) FROM simulation_units") != "0") {
      return fail("the store already holds units");
    }
    Db_Result<s64> prefix = db_register_game_node(db, WORLD_SEED_NODE);
    if (!check(prefix, "seed node")) return false;
    Db_Result<u64> lease = db_begin_game_node_lease(db, WORLD_SEED_NODE, SEED_LEASE, 600);
    if (!check(lease, "seed lease")) return false;
    // Counters below the first a node leases: no node ever hands them out under any prefix.
    next_id = (u64(prefix.value) << 50) + 1;
    // The square grows from (-1, -1) toward positive keys, as the nodes grow it; each unit is
    // aligned to its side the same way.
    if (!exec(tprint("UPDATE world_topology SET min_x = -1, min_y = -1, size = %, topology_revision = "
                     "topology_revision + 1 WHERE id = 1",
                     side))) {
      return false;
    }
    std::string insert = "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, ready) VALUES ";
    for (s64 y = 0; y < side / unit; y++) {
      for (s64 x = 0; x < side / unit; x++) {
        Seed_Unit u{id(), vec2l{-1 + x * unit, -1 + y * unit}};
        units.push_back(u);
        site_cursor.push_back(0);
        quorl_cursor.push_back(0);
        out.unit_ids.push_back(u.id);
        insert += tprint("%(%, %, %, %, '%', true)", units.size() > 1 ? ", " : "", u.id, u.min.x, u.min.y, unit,
                         WORLD_SEED_NODE);
      }
    }
    if (!exec(insert)) return false;
    Db_Result<u64> revision = db_read_world_topology_revision(db);
    if (!check(revision, "topology revision")) return false;
    Db_Result<u64> ready = db_mark_game_node_simulation_ready(db, WORLD_SEED_NODE, SEED_LEASE, revision.value, 0);
    if (!check(ready, "seed admission")) return false;
    return ready.value != 0 || fail("the seed node was not admitted");
  }

  bool players() {
    // The weakest hash: a login in a sanitizer build costs little, and the login stores a stronger one.
    char hash[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str_alg(hash, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return fail("the password could not be hashed");
    }
    for (s64 i = 0; i < counts.players; i++) {
      const u64 player_id = 1000 + u64(i);
      if (!check(db_create_user(db, player_id, tprint("player%", i < 10 ? tprint("0%", i) : tprint("%", i)), hash),
                 "account")) {
        return false;
      }
      // Cameras over the units in turn: the players' logins spread over the nodes.
      const vec2l c = units[size_t(i % s64(units.size()))].min;
      const world_tile at = make_world_tile(c.x * CHUNK_TILES + CHUNK_TILES / 2, c.y * CHUNK_TILES + CHUNK_TILES / 2);
      if (!check(db_update_player_camera_position(db, player_id, tile_centre(at)), "camera")) return false;
      out.player_ids.push_back(player_id);
    }
    return !out.player_ids.empty() || fail("a world needs at least one player");
  }

  template <typename Kind>
  bool block(Kind& record, u64 owner, world_tile at) {
    record.block.id = id();
    record.block.owner_id = owner;
    record.block.pos = vec2l{at.x, at.y};
    if (!check(db_upsert_block(db, &record.block), "block")) return false;
    out.blocks++;
    return true;
  }
  template <typename Kind>
  bool task(Kind& record, u64 owner, world_tile at) {
    record.task.id = task_id{id()};
    record.task.owner_id = player_id{owner};
    record.task.state = TASK_STATE::QUEUED;
    record.task.revision = 1;
    record.task.location = at;
    if (!check(db_upsert_task(db, &record.task), "task")) return false;
    out.tasks++;
    return true;
  }
  bool entity(Entity& record, s64 unit) {
    record.unit_id = simulation_unit_id{units[size_t(unit)].id};
    record.revision = 1;
    return check(db_upsert_entity(db, &record), "creature");
  }

  // Trees in `home` cut and hauled to a stockpile in `next`.
  bool wood(u64 owner, s64 home, s64 next) {
    world_tile at, pile_at;
    if (!next_site(home, at) || !next_site(next, pile_at)) return false;
    Tree tree{};
    if (!block(tree, owner, at)) return false;
    Stockpile pile{};
    pile.id = id();
    pile.owner_id = owner;
    pile.start = pile_at;
    pile.end = pile_at + make_world_tile(2, 1);
    Db_Result<u64> stored =
        db_insert_stockpile(db, pile, units[size_t(next)].id, 1, WORLD_SEED_NODE, SEED_LEASE);
    if (!check(stored, "stockpile")) return false;
    out.stockpiles++;
    // Logs already hauled lie in the stockpile.
    if (!items(type_of<Log>(), 5, owner, ItemOwner{OWNER_KIND::SIMULATION_UNIT, units[size_t(next)].id}, pile_at,
               next)) {
      return false;
    }
    WoodCutTask cut{};
    cut.treeid = block_id{tree.block.id};
    if (!task(cut, owner, at)) return false;
    // Logs cut earlier lie beside the tree, already reserved for their haul to the stockpile, as
    // the hauling phase leaves them: a haul names the stack it carries, and its claim takes a
    // stack lying in another node's unit only when that stack is reserved.
    const world_tile logs_at = at + make_world_tile(1, 0);
    u64 logs = 0;
    if (!items(type_of<Log>(), 3, owner, ItemOwner{OWNER_KIND::SIMULATION_UNIT, units[size_t(home)].id}, logs_at, home,
               ITEM_STATE::RESERVED, &logs)) {
      return false;
    }
    StockpileHaulTask haul{};
    haul.itemid = item_id{logs};
    haul.stockpileid = stockpile_id{pile.id};
    haul.source_location = logs_at;
    return task(haul, owner, pile_at);
  }

  void add_endless_order(Workshop& workshop, const Type_Info* product) {
    CraftOrder order{};
    order.id = id();
    order.type = CRAFT_ORDER_TYPE::INFINITE;
    order.item_type = product;
    order.amount = 1;
    array_add(workshop.orders, order);
  }

  // Wheat in `home` reaped for a mill in `next`, whose flour goes to a bakery in `after`.
  bool grain(u64 owner, s64 home, s64 next, s64 after) {
    world_tile at, mill_at, bakery_at;
    if (!next_site(home, at) || !next_site(next, mill_at) || !next_site(after, bakery_at)) return false;
    Wheat wheat{};
    wheat.wheatstate = WHEAT_STATE::GROWN;
    if (!block(wheat, owner, at)) return false;
    // Each workshop keeps grinding or baking: an endless order for its product.
    Workshop mill{};
    mill.type = WORKSHOP_TYPE::MILL;
    add_endless_order(mill, type_of<Flour>());
    const bool mill_written = block(mill, owner, mill_at);
    array_free(mill.orders);
    if (!mill_written) return false;
    Workshop bakery{};
    bakery.type = WORKSHOP_TYPE::BAKERY;
    add_endless_order(bakery, type_of<Bread>());
    const bool bakery_written = block(bakery, owner, bakery_at);
    array_free(bakery.orders);
    if (!bakery_written) return false;
    // Wheat waits in the mill and flour in the bakery.
    if (!items(type_of<ItemWheat>(), 4, owner, ItemOwner{OWNER_KIND::WORKSHOP, mill.block.id}, mill_at, next) ||
        !items(type_of<Flour>(), 3, owner, ItemOwner{OWNER_KIND::WORKSHOP, bakery.block.id}, bakery_at, after)) {
      return false;
    }
    ReapTask reap{};
    reap.wheatid = block_id{wheat.block.id};
    if (!task(reap, owner, at)) return false;
    CraftHaulTask to_mill{};
    to_mill.workshopid = block_id{mill.block.id};
    to_mill.item_type = type_of<ItemWheat>();
    to_mill.itemamount = 1;
    if (!task(to_mill, owner, mill_at)) return false;
    CraftHaulTask to_bakery{};
    to_bakery.workshopid = block_id{bakery.block.id};
    to_bakery.item_type = type_of<Flour>();
    to_bakery.itemamount = 1;
    return task(to_bakery, owner, bakery_at);
  }

  // A cart at an exchange in `home` on a trade run to an exchange in `next`.
  bool trade(u64 owner, s64 home, s64 next) {
    world_tile home_at, far_at;
    if (!next_site(home, home_at) || !next_site(next, far_at)) return false;
    Exchange home_exchange{};
    if (!block(home_exchange, owner, home_at)) return false;
    Exchange far_exchange{};
    if (!block(far_exchange, owner, far_at)) return false;
    const world_tile cart_at = home_at + make_world_tile(1, 0);
    Cart cart{};
    init(cart, id(), owner, tile_centre(cart_at));
    if (!entity(cart.entity, home)) return false;
    out.carts++;
    // The cart carries logs to sell; the far exchange holds the player's gold in custody.
    if (!items(type_of<Log>(), 6, owner, ItemOwner{OWNER_KIND::ENTITY, static_cast<u64>(cart.entity.id)}, cart_at, home) ||
        !items(type_of<Gold>(), 20, owner, ItemOwner{OWNER_KIND::EXCHANGE, far_exchange.block.id}, far_at, next)) {
      return false;
    }
    TradeRunTask run{};
    run.cartid = entity_id{cart.entity.id};
    run.exchangeid = block_id{far_exchange.block.id};
    run.exchange_pos = far_at;
    run.home_pos = home_at;
    return task(run, owner, cart_at);
  }

  // The owner's larder on the tile: a one-tile stockpile holding bread. A tile holds one larder;
  // a quorl that shares its tile (once every tile has a quorl) eats from its owner's next one.
  bool larder(u64 owner, s64 unit, world_tile at) {
    if (counts.loaves_per_quorl <= 0 || !larder_tiles.insert({at.x, at.y}).second) return true;
    Stockpile pile{};
    pile.id = id();
    pile.owner_id = owner;
    pile.start = at;
    pile.end = at + make_world_tile(1, 1);
    Db_Result<u64> stored = db_insert_stockpile(db, pile, units[size_t(unit)].id, 1, WORLD_SEED_NODE, SEED_LEASE);
    if (!check(stored, "larder")) return false;
    out.stockpiles++;
    out.larders++;
    return items(type_of<Bread>(), counts.loaves_per_quorl, owner,
                 ItemOwner{OWNER_KIND::SIMULATION_UNIT, units[size_t(unit)].id}, at, unit);
  }

  bool quorls() {
    for (s64 i = 0; i < counts.quorls; i++) {
      const s64 unit = i % s64(units.size());
      world_tile at;
      if (!next_quorl_tile(unit, at)) return false;
      Quorl quorl{};
      init(quorl, id(), player(i), tile_centre(at));
      const bool written = entity(quorl.entity, unit);
      free_quorl_name(quorl.name);
      if (!written || !larder(player(i), unit, at)) return false;
      out.quorls++;
    }
    return true;
  }

  bool work() {
    const s64 unit_count = s64(units.size());
    if (unit_count < 2) return fail("work across units needs at least two units");
    const s64 chains = counts.quorls_per_chain > 0 ? counts.quorls / counts.quorls_per_chain : 0;
    for (s64 k = 0; k < chains; k++) {
      const s64 home = k % unit_count;
      const s64 next = (home + 1) % unit_count;
      const s64 after = (home + 2) % unit_count;
      const u64 owner = player(k);
      bool ok = false;
      switch (k % 3) {
        case 0: ok = wood(owner, home, next); break;
        case 1: ok = grain(owner, home, next, after); break;
        default: ok = trade(owner, home, next); break;
      }
      if (!ok) return false;
      out.chains++;
    }
    return true;
  }

  // The seed node leaves: it stops being ready and abandons its units, which stay ownerless at a
  // new epoch until the first node claims them.
  bool leave() {
    if (!exec(tprint("UPDATE game_nodes SET simulation_ready = false WHERE node_id = '%'", WORLD_SEED_NODE))) {
      return false;
    }
    Db_Result<u64> revision = db_read_world_topology_revision(db);
    if (!check(revision, "topology revision")) return false;
    Db_Result<bool> left = db_abandon_simulation_units(db, WORLD_SEED_NODE, SEED_LEASE, revision.value);
    if (!check(left, "abandon")) return false;
    return left.value || fail("the seed node could not abandon its units");
  }
};

}  // namespace

World_Seed_Counts world_seed_trade_run_counts() {
  World_Seed_Counts counts;
  counts.chunks_per_side = 2;
  counts.unit_side = 1;
  counts.players = 1;
  counts.quorls = 3;
  counts.quorls_per_chain = 1;
  counts.loaves_per_quorl = 0;
  return counts;
}

World_Seed seed_world(DatabaseState& db, const World_Seed_Counts& counts) {
  World_Seed out;
  if (!db_seed_block_types(db).ok || !db_seed_entity_types(db).ok || !db_seed_item_types(db).ok ||
      !db_seed_task_types(db).ok || !db_load_kind_registries(db).ok) {
    out.error = "the kinds could not be seeded";
    return out;
  }
  const Db_Node_Authority saved = db_node_authority;
  // The store's node authority answers for the seed node while it writes; a refused write comes
  // back as the call's error, so failing closed has nothing to stop.
  db_node_authority.local_node_id = [] { return std::string_view(WORLD_SEED_NODE); };
  db_node_authority.game_node_lease_token = [] { return SEED_LEASE; };
  db_node_authority.fail_closed = [](std::string_view, std::string_view) {};
  Seeder seeder{db, counts, out, {}, 0, {}, {}, {}};
  bool ok = seeder.topology() && seeder.players();
  const Item_Storage_Port saved_items = item_storage_port();
  Seed_Items items;
  seed_items = &items;
  item_storage_port() = seed_item_port();
  for (const Seed_Unit& unit : seeder.units) items.pools[unit.id];
  // The creature writer checks each creature against its unit in memory.
  std::vector<SimulationUnit*> resident;
  if (ok) {
    for (const Seed_Unit& unit : seeder.units) {
      resident.push_back(create_simulation_unit(unit.id, 1, unit.min, counts.unit_side, true));
      if (!resident.back()) ok = seeder.fail("an in-memory unit could not be made");
    }
  }
  ok = ok && seeder.quorls() && seeder.work() && seeder.leave();
  for (SimulationUnit* unit : resident) destroy_simulation_unit(unit);
  item_storage_port() = saved_items;
  seed_items = nullptr;
  db_node_authority = saved;
  out.ok = ok;
  return out;
}
