// The cart command executors (see cart_commands.h).
#include "game/simulation/market/cart_commands.h"

#include "game/block/block_getters.h"
#include "game/world/chunk.h"
#include "game/simulation/market/exchange_market.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/trade_route.h"
#include "game/world/world_tiles.h"

namespace {

using Error = AuthoritativeCommandError;

// Validates the two cart commands and queues their tasks. Each executor returns at its first
// failing check, so the order of the checks decides which error the player gets, and scheduling
// comes last. The authoritative forms pick the payload out of the command, run the executor and
// turn its outcome into a command result.
Cart_Command_Outcome fail(Error error) { return {error, 0}; }

// Callers test their task for null before taking the address of its embedded Task, so a scheduler
// refusal arrives here as a plain null.
Cart_Command_Outcome scheduled(const Task* task) {
  if (!task) return fail(Error::HAUL_TASK_CREATION_FAILED);
  return {Error::NONE, static_cast<u64>(task->id)};
}

// NONE when the chunk of the tile is loaded, READY and run by an authoritative, ready unit here.
AuthoritativeCommandResult authoritative_result(const AuthenticatedGameCommand& command,
                                                const Cart_Command_Outcome& outcome) {
  if (outcome.error != Error::NONE) return authoritative_command_failure(command, outcome.error);
  return authoritative_command_success(command, outcome.task_id, 1);
}

Error chunk_check(vec2l tile) {
  const Chunk* chunk = get_chunk(world_tile{tile});
  if (!chunk) return Error::MISSING_CHUNK;
  // The unit pointer is tested before it is dereferenced; a loaded chunk without a unit counts as
  // not ready, not as missing.
  if (chunk->generation_state != ChunkGenerationState::READY || !chunk->unit || !simulation_unit_runs(*chunk->unit)) {
    return Error::CHUNK_NOT_READY;
  }
  return Error::NONE;
}

}  // namespace

Cart_Command_Outcome execute_deploy_cart(u64 actor_id, const DeployCartCommand& payload) {
  if (actor_id == 0) return fail(Error::INVALID_ACTOR);
  Player* player = get_player(actor_id);
  if (!player) return fail(Error::MISSING_PLAYER);
  if (const Error error = chunk_check(payload.pos); error != Error::NONE) return fail(error);
  // Asked only after the chunk check, so an unloaded tile is reported as a missing chunk and not
  // as an occupied position.
  if (!is_traversable(world_tile{payload.pos})) return fail(Error::POSITION_OCCUPIED);
  CartDeployTask* task = schedule_cart_deploy(player, payload.pos);
  return scheduled(task ? &task->task : nullptr);
}

Cart_Command_Outcome execute_send_trade_run(u64 actor_id, const SendTradeRunCommand& payload) {
  if (actor_id == 0) return fail(Error::INVALID_ACTOR);
  Player* player = get_player(actor_id);
  if (!player) return fail(Error::MISSING_PLAYER);
  Entity* entity = get_entity_raw(static_cast<u64>(payload.cartid));
  // The type must be proven before the cast below, which is valid only when the entity really is
  // the first part of a Cart.
  if (!entity || entity->entity_type != &type_info_Cart) return fail(Error::INVALID_RESOURCE_TARGET);
  Cart* cart = reinterpret_cast<Cart*>(entity);  // a Cart embeds its Entity first
  if (static_cast<u64>(entity->owner_id) != actor_id) return fail(Error::INVALID_ACTOR);
  // Both conditions are needed: a cart marked PARKED that still has a hitched quorl is refused as
  // well.
  if (cart->state != CART_STATE::PARKED || static_cast<u64>(cart->hitched_quorl_id) != 0) {
    return fail(Error::TARGET_ALREADY_ASSIGNED);
  }
  if (const Error error = chunk_check(payload.exchange_pos); error != Error::NONE) return fail(error);
  // The exchange is looked up by id within the chunk of the given tile, so position and id from
  // the payload have to agree.
  Exchange* exchange = get_exchange_from_chunk(payload.exchange_pos, payload.exchange_id);
  if (!exchange) return fail(Error::INVALID_RESOURCE_TARGET);
  if (!exchange_item_is_tradeable(payload.item_type)) return fail(Error::INVALID_COMMAND);
  TradeRunTask* run = schedule_trade_run(player, cart, exchange, payload.item_type);
  return scheduled(run ? &run->task : nullptr);
}

// The command's type is not checked here, so the dispatcher must route only deploy commands to
// this function; the same holds for the trade run form below.
AuthoritativeCommandResult execute_authoritative_deploy_cart(const AuthenticatedGameCommand& command) {
  return authoritative_result(command, execute_deploy_cart(command.actor_id, command.command.deploy_cart));
}

AuthoritativeCommandResult execute_authoritative_send_trade_run(const AuthenticatedGameCommand& command) {
  return authoritative_result(command, execute_send_trade_run(command.actor_id, command.command.send_trade_run));
}
