// The development calls and their gate (see debug_calls.h). Main thread only.
#include "targets/server/adapters/debug/debug_calls.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/gameplay_actions.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/block/block_getters.h"
#include "game/world/coordinates.h"
#include "game/world/world_tiles.h"
#include "generated/rpc_server_send.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/login_rules.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/server_accounts.h"
#include "targets/server/persistent_state.h"
#include "targets/server/runtime_state.h"

namespace debug_calls {

// Client requests for development actions pass one gate, debug_call_allowed, before they can touch
// the world. Each rpc_ function asks the gate about the caller, then passes the needed fields to a
// public handler or acts for the caller itself, as the two player spawns do. The handlers check
// their own arguments, since the gate judges only who is calling, and then change accounts,
// blocks, the clock or items, or queue a command. install_debug_calls hooks the rpc_ functions
// into the network's procedure table and reads the switch for its warning, so the configuration
// must be loaded before it runs.
constexpr s64 SPAWN_SEARCH_RADIUS = 8;
// Both the largest time of day a caller may send and the divisor that splits the elapsed clock
// into days, so the two uses must stay equal.
constexpr f64 DAY_SECONDS = 86400.0;
// The bound is inclusive: a rate of exactly 10 passes.
constexpr f64 MAX_RATE_MULTIPLIER = 10.0;

// One count for every gated call and every client together, so the thinning of the log lines is
// shared too: refusals of one player also quieten those of another.
u64 refused_total = 0;

// An exact, case-sensitive comparison with each configured name. An empty list matches nobody, so
// the switch alone lets no one through.
bool listed(std::string_view username) {
  const std::vector<std::string>& names = server_config.debug_players;
  return std::find(names.begin(), names.end(), username) != names.end();
}

// The command starts zeroed, so whatever a spawn does not set stays at zero. Both spawn paths
// build their command here: the caller's own with the position as sent, the owner's with a tile
// already found traversable.
GameCommand spawn_entity_command(ENTITY_TYPE entity_type, vec2l pos) {
  GameCommand command{};
  command.type = GameCommandType::SPAWN_ENTITY;
  command.spawn_entity.entity_type = entity_type;
  command.spawn_entity.pos = pos;
  return command;
}

// Submits the command in the actor's name. True means only that the queue took it; the spawn
// itself happens when the command is carried out.
bool enqueue(u64 actor, const GameCommand& command) {
  return enqueue_authoritative_game_command(actor, command, 0, 0, 0, 0, "", 0);
}

// The gate comes first, so only a permitted caller learns of the cluster rule, and a refusal for
// being on a cluster node is not added to refused_total.
void rpc_debug_clear_world(const Client_Context& context) {
  if (!debug_call_allowed(context, RPC_CLIENT_ID::DEBUG_CLEAR_WORLD)) return;
  if (!debug_clear_world_allowed_here()) {
    log_warning(Log_Subsystem::DATABASE, "debug_clear_world: refused on a cluster node.");
    return;
  }
  // Only marks the reset as wanted. Nothing of the world has changed when this returns, so the
  // rest of the tick still works on the old state.
  request_debug_clear_world();
}

// The name is passed on as a view into the arguments, so the handler has to finish with it before
// this call returns.
void rpc_debug_create_player(const Client_Context& context, const RpcClientDebugCreatePlayerArgs& args) {
  if (debug_call_allowed(context, RPC_CLIENT_ID::DEBUG_CREATE_PLAYER))
    handle_rpc_debug_create_player(context, args.username.view());
}

// The owner comes from the arguments and not from the connection: a listed caller may place an
// exchange for another player. The handler therefore checks that the owner exists.
void rpc_debug_place_built_exchange(const Client_Context& context, const RpcClientDebugPlaceBuiltExchangeArgs& args) {
  if (debug_call_allowed(context, RPC_CLIENT_ID::DEBUG_PLACE_BUILT_EXCHANGE))
    handle_rpc_debug_place_built_exchange(args.owner, args.tile);
}

// The context goes along only so that the handler's log lines can name the player who moved the
// clock.
void rpc_debug_set_world_clock(const Client_Context& context, const RpcClientDebugSetWorldClockArgs& args) {
  if (debug_call_allowed(context, RPC_CLIENT_ID::DEBUG_SET_WORLD_CLOCK))
    handle_rpc_debug_set_world_clock(context, args.day_seconds, args.rate_multiplier);
}

void rpc_debug_spawn_entity(const Client_Context& context, const RpcClientDebugSpawnEntityArgs& args) {
  if (debug_call_allowed(context, RPC_CLIENT_ID::DEBUG_SPAWN_ENTITY))
    handle_rpc_debug_spawn_entity(args.owner, args.entity_type, args.tile);
}

void rpc_debug_spawn_items(const Client_Context& context, const RpcClientDebugSpawnItemsArgs& args) {
  if (debug_call_allowed(context, RPC_CLIENT_ID::DEBUG_SPAWN_ITEMS))
    handle_rpc_debug_spawn_items(args.owner, args.item_type, args.count, args.tile);
}

// A creature of any kind for the caller, wherever it points; the answer is not reported.
void rpc_spawn_entity(const Client_Context& context, const RpcClientSpawnEntityArgs& args) {
  // The spawn is queued under the caller's own id and at the position as sent; unlike
  // handle_rpc_debug_spawn_entity, no nearby traversable tile is searched for first.
  if (!debug_call_allowed(context, RPC_CLIENT_ID::SPAWN_ENTITY)) return;
  enqueue(context.id, spawn_entity_command(args.entity_type, args.pos));
}

// A quorl for the caller, and the starting bundle with it when the player has none yet.
void rpc_spawn_quorl(const Client_Context& context, const RpcClientSpawnQuorlArgs& args) {
  if (!debug_call_allowed(context, RPC_CLIENT_ID::SPAWN_QUORL)) return;
  // The submission picks the tile, which may differ from the cursor's. All that follows uses
  // spawn.tile, so the log and the bundle agree with where the quorl was really sent.
  Quorl_Spawn_Submission spawn = submit_spawn_quorl(context.id, args.pos);
  if (!spawn.submitted) {
    log_warning(Log_Subsystem::CONTENT,
                "[Server SpawnQuorl] cursor tile % invalid and no generated traversable spawn tile near % for player %",
                args.pos, player_spawn_tile(context.id), context.id);
    return;
  }
  const vec2l chunk = world_tile_chunk(world_tile{spawn.tile});
  // The middle of the tile in world pixels, for the log line only: its corner plus half a tile. If
  // a tile were 32 pixels wide, tile 3 would give 3 * 32 + 16 = 112.
  const vec2 centre{f32(spawn.tile.x * LOD_TILE_PIXELS[0] + LOD_TILE_PIXELS[0] / 2),
                    f32(spawn.tile.y * LOD_TILE_PIXELS[0] + LOD_TILE_PIXELS[0] / 2)};
  log_info(Log_Subsystem::NONE, "[Server SpawnQuorl] request: player=%, cursor=%, spawn=%, chunk=%, world_center=%",
           context.id, args.pos, spawn.tile, chunk, tprint("(%, %)", centre.x, centre.y));
  // Reached only after a submitted spawn, so a refused cursor position gives no bundle either. The
  // port itself decides whether the player still needs one.
  simulation_command_port.issue_starting_bundle_if_needed(context.id, spawn.tile, false);
}

}  // namespace debug_calls

u64 debug_calls_refused_total() { return debug_calls::refused_total; }

// The tests run in this order because the player pointer must be known to be set before its name
// is read; a connection without a player is refused like an unlisted one. The count is raised
// before it is judged, so the first refusal is number 1. Call this once per request: asking twice
// would count one refusal twice.
bool debug_call_allowed(const Client_Context& context, RPC_CLIENT_ID call) {
  if (server_config.debug_calls && context.player && debug_calls::listed(context.player->username.view())) return true;
  // A client may send refused calls as fast as its budget allows: the first few are logged,
  // then one at each power of two; the metrics page has the count.
  if (should_log_repeated_failure(++debug_calls::refused_total))
    log_warning(Log_Subsystem::NETWORK, "Refusing debug call % from player % refused_total=%.", call, context.id,
                debug_calls::refused_total);
  return false;
}

void handle_rpc_debug_create_player(const Client_Context& context, std::string_view username) {
  // The caller's own connection is its session peer on this node.
  Socket_Peer* requester = context.player ? context.peer : nullptr;
  // The name is checked before any lookup or registration, and the log gives only its length, so a
  // name that failed the rules is not written to the log.
  if (!login_name_acceptable(username)) {
    log_warning(Log_Subsystem::NETWORK, "debug_create_player: refusing a user name of % bytes: not a valid account name.",
                username.size());
    return;
  }
  // Asking for an existing name is no error: the account is found, nothing is created, and the
  // same answer goes out as for a new one. Repeating the call is therefore harmless to the
  // account.
  Player* player = server_player_by_name(username);
  if (!player) {
    std::string error;
    player = register_new_player(username, error);
    if (!player) {
      // Registration may fail without a text, and then this handler adds no line of its own.
      if (!error.empty())
        log_error(Log_Subsystem::DATABASE, "debug_create_player: could not create account '%': %", username, error);
      return;
    }
    log_info(Log_Subsystem::NETWORK, "debug_create_player: created '%' (id=%).", username, u64(player->id));
  } else {
    log_info(Log_Subsystem::NETWORK, "debug_create_player: '%' exists already (id=%).", username, u64(player->id));
  }
  // The requester gets the full player first, then the directory entry is broadcast. Both happen
  // for found and new accounts alike, and the first is skipped when the context has no player.
  if (requester) session_send_player(requester, *player);
  broadcast_player_directory_upsert(*player);
}

void handle_rpc_debug_place_built_exchange(u64 owner, vec2l tile) {
  if (!get_player(owner)) {
    log_warning(Log_Subsystem::NETWORK, "debug_place_built_exchange: unknown owner %.", owner);
    return;
  }
  // The exchange is spawned the ordinary way and then finished by hand, so the spawn's own checks
  // of the tile still apply.
  BlockSpawnResult spawned = spawn_exchange(owner, tile);
  if (!spawned.ok) {
    log_warning(Log_Subsystem::NETWORK, "debug_place_built_exchange: spawn failed owner=% tile=%", owner, tile);
    return;
  }
  // The spawn returns only an id, so the block is looked up again by tile and id. A missing or
  // already destroyed one ends the call without a change.
  Exchange* exchange = get_exchange_from_chunk_raw(tile, spawned.id);
  if (!exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return;
  // Clears the BUILDING bit alone and keeps the other state bits.
  exchange->block.state = exchange->block.state & ~BLOCK_STATE::BUILDING;
  // Must follow the state change: recorded earlier, the block would still be marked as under
  // construction.
  record_block_committed_change(&exchange->block, CommittedWorldOperation::CREATE);
  log_info(Log_Subsystem::NETWORK, "debug_place_built_exchange: exchange % built for player % at %", spawned.id, owner,
           tile);
}

// Sets the time within the current game day and the clock's rate, then stores and announces both.
// Values out of range are refused, not clamped, and one bad value leaves both unchanged.
void handle_rpc_debug_set_world_clock(const Client_Context& context, f64 day_seconds, f64 rate_multiplier) {
  // Written so that NaN fails both comparisons.
  const bool day_ok = day_seconds >= 0 && day_seconds <= debug_calls::DAY_SECONDS;
  const bool rate_ok = rate_multiplier >= 0 && rate_multiplier <= debug_calls::MAX_RATE_MULTIPLIER;
  if (!day_ok || !rate_ok) {
    log_warning(Log_Subsystem::NETWORK, "Rejected debug world-clock day=% rate=% from player %.", day_seconds,
                rate_multiplier, context.id);
    return;
  }
  // The game day stays; only its time changes, so 86400 is the start of this day, not the next.
  WorldClock& clock = game_simulation.world_clock;
  // Rounds down to the start of the current day; a negative clock counts as 0. With 200000 seconds
  // elapsed, the day starts at 2 * 86400 = 172800, and a requested 3600 gives 176400.
  const f64 day_start = std::floor(std::max(clock.elapsed_game_seconds, 0.0) / debug_calls::DAY_SECONDS) * debug_calls::DAY_SECONDS;
  // Reduces the request to less than a day: 86400 becomes 0, while 3600 stays as it is.
  const f64 time_of_day = day_seconds - std::floor(day_seconds / debug_calls::DAY_SECONDS) * debug_calls::DAY_SECONDS;
  clock.elapsed_game_seconds = day_start + time_of_day;
  clock.rate_multiplier = rate_multiplier;
  // The clock is changed first because storing it takes no arguments, and the broadcast then sends
  // the same two values.
  persist_world_clock();
  broadcast_rpc_world_clock_snapshot(clock.elapsed_game_seconds, clock.rate_multiplier);
  // The periodic broadcast counts from this one.
  server_runtime_state.server_last_world_clock_sync = server_runtime_state.t;
  log_info(Log_Subsystem::NETWORK, "debug_set_world_clock: elapsed=% rate=% by player %.", clock.elapsed_game_seconds,
           clock.rate_multiplier, context.id);
}

void handle_rpc_debug_spawn_entity(u64 owner, ENTITY_TYPE entity_type, vec2l tile) {
  if (!get_player(owner)) {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_entity: unknown owner %.", owner);
    return;
  }
  // Looks for a usable tile within 8 tiles of the requested one, so a blocked target moves the
  // spawn a little instead of failing it.
  Traversable_Tile found = find_traversable_tile_near(world_tile{tile}, debug_calls::SPAWN_SEARCH_RADIUS);
  if (!found.found) {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_entity: no traversable tile near % for type=% owner=%", tile,
                entity_type, owner);
    return;
  }
  const vec2l used = found.tile;
  if (used.x != tile.x || used.y != tile.y)
    log_info(Log_Subsystem::NETWORK, "debug_spawn_entity: % requested at % is blocked; using %", entity_type, tile, used);
  // The command carries the tile that was found, not the one requested. Success here means queued,
  // so the log line does not prove that the creature exists yet.
  if (debug_calls::enqueue(owner, debug_calls::spawn_entity_command(entity_type, used))) {
    log_info(Log_Subsystem::NETWORK, "debug_spawn_entity: % for player % at %", entity_type, owner, used);
  } else {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_entity: rejected type=% tile=% owner=%", entity_type, used, owner);
  }
}

void handle_rpc_debug_spawn_items(u64 owner, ITEM_TYPE item_type, s64 count, vec2l tile) {
  // The requested type is turned into its type record and back again; if that ends at NONE, or the
  // count is zero or negative, the call stops without a log line.
  const Type_Info* kind = item_index_to_type(item_type);
  if (count <= 0 || item_type_to_index(kind) == ITEM_TYPE::NONE) return;
  if (!get_player(owner)) {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_items: unknown owner %.", owner);
    return;
  }
  Traversable_Tile found = find_traversable_tile_near(world_tile{tile}, debug_calls::SPAWN_SEARCH_RADIUS);
  if (!found.found) {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_items: no traversable tile near % for % x%", tile, kind->name, count);
    return;
  }
  const vec2l used = found.tile;
  // The unit is looked up by the found tile, since the search may have crossed into a neighbouring
  // chunk with another unit.
  SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(found.tile), true);
  if (!unit) {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_items: tile % has no ready SimulationUnit.", used);
    return;
  }
  ItemStack stack{};
  // An id is taken only once owner, tile and unit are known to be good, so those refusals use none
  // up.
  stack.id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  stack.owner_id = owner;
  stack.item_type = kind;
  stack.count = count;
  stack.state = ITEM_STATE::NONE;
  stack.revision = 1;
  stack.finance_sequence = 0;
  // The item enters the world here. The result, not the local stack, is what the recorder below
  // needs, so the two steps cannot change places.
  ItemSpawnResult attached = attach_item_to_world(unit, stack, found.tile);
  if (!attached.ok) {
    log_warning(Log_Subsystem::NETWORK, "debug_spawn_items: attach failed item=% count=% tile=% error=%", kind->name,
                count, used, attached.error);
    return;
  }
  if (!record_item_spawn_committed_change(attached)) {
    log_error(Log_Subsystem::NETWORK, "debug_spawn_items: publication failed item=% count=% tile=% stack=%", kind->name,
              count, used, attached.id);
    return;
  }
  log_info(Log_Subsystem::NETWORK, "debug_spawn_items: % x% for player % at %", kind->name, count, owner, used);
}

// The procedures are filled in even when the switch is off. A call then still reaches the gate,
// where it is refused and counted.
void install_debug_calls() {
  rpc_client_procedures.debug_clear_world = debug_calls::rpc_debug_clear_world;
  rpc_client_procedures.debug_create_player = debug_calls::rpc_debug_create_player;
  rpc_client_procedures.debug_place_built_exchange = debug_calls::rpc_debug_place_built_exchange;
  rpc_client_procedures.debug_set_world_clock = debug_calls::rpc_debug_set_world_clock;
  rpc_client_procedures.debug_spawn_entity = debug_calls::rpc_debug_spawn_entity;
  rpc_client_procedures.debug_spawn_items = debug_calls::rpc_debug_spawn_items;
  rpc_client_procedures.spawn_entity = debug_calls::rpc_spawn_entity;
  rpc_client_procedures.spawn_quorl = debug_calls::rpc_spawn_quorl;
  if (server_config.debug_calls)
    log_warning(Log_Subsystem::NETWORK, "Debug calls are on for % listed player(s): they can reset and change the world.",
                server_config.debug_players.size());
}
