// The world and work calls: blocks, targets, craft orders, carts, the timetable and the four
// area commands, each turned into its game command for the caller. State: main thread only.
#include "engine/log/log.h"
#include "game/simulation/gameplay_actions.h"
#include "generated/records.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/cross_node/area_command_routing.h"
#include "targets/server/adapters/sessions/client_context.h"

namespace call_commands_world {

// The queue's answer does not change the line: the command was authenticated either way, and a
// refusal is reported by the queue or the executor.
void rpc_place_block(const Client_Context& context, const RpcClientPlaceBlockArgs& args) {
  submit_place_block(context.id, args.pos, args.block_type, args.workshop_type);
  log_info(Log_Subsystem::NONE, "[Server PlaceBlock] authenticated and queued: owner=%, tile=%, block=%, workshop=%",
           context.id, args.pos, args.block_type, args.workshop_type);
}

void rpc_select_tree(const Client_Context& context, const RpcClientSelectTreeArgs& args) {
  submit_select_tree(context.id, args.treepos, args.treeid);
  log_info(Log_Subsystem::TASKS, "CUT_TREE_TARGET queued: player=% tree=% pos=%", context.id, args.treeid, args.treepos);
}

void rpc_select_ore(const Client_Context& context, const RpcClientSelectOreArgs& args) {
  submit_select_ore(context.id, args.orepos, args.oreid);
  log_info(Log_Subsystem::TASKS, "MINE_ORE_TARGET queued: player=% ore=% pos=%", context.id, args.oreid, args.orepos);
}

void rpc_select_hunt_target(const Client_Context& context, const RpcClientSelectHuntTargetArgs& args) {
  submit_select_hunt_target(context.id, args.target_id);
  log_info(Log_Subsystem::TASKS, "HUNT_TARGET queued: player=% target=%", context.id, args.target_id);
}

void rpc_craft_order(const Client_Context& context, const RpcClientCraftOrderArgs& args) {
  submit_craft_order(context.id, args.workshopid, args.workshoppos, args.type, item_index_to_type(args.item_type),
                     args.amount);
}

void rpc_remove_craft_order(const Client_Context& context, const RpcClientRemoveCraftOrderArgs& args) {
  submit_remove_craft_order(context.id, args.workshopid, args.workshoppos, args.orderid);
}

void rpc_deploy_cart(const Client_Context& context, const RpcClientDeployCartArgs& args) {
  submit_deploy_cart(context.id, args.pos);
}

void rpc_send_trade_run(const Client_Context& context, const RpcClientSendTradeRunArgs& args) {
  submit_send_trade_run(context.id, args.cartid, args.exchange_pos, args.exchange_id, item_index_to_type(args.item_type));
}

// The result, persisted or not, reaches the player through the command's reply.
void rpc_set_player_timetable(const Client_Context& context, const RpcClientSetPlayerTimetableArgs& args) {
  submit_set_player_timetable(context.id, args.timetable);
}

// The area router logs its own refusals; the client hears nothing of them.
void rpc_spawn_stockpile(const Client_Context& context, const RpcClientSpawnStockpileArgs& args) {
  server_route_area_command(context.id, GameCommandType::CREATE_STOCKPILE, args.start, args.end);
}
void rpc_spawn_wheats(const Client_Context& context, const RpcClientSpawnWheatsArgs& args) {
  server_route_area_command(context.id, GameCommandType::SOW_WHEAT_AREA, args.start, args.end);
}
void rpc_reap_wheats(const Client_Context& context, const RpcClientReapWheatsArgs& args) {
  server_route_area_command(context.id, GameCommandType::REAP_WHEAT_AREA, args.start, args.end);
}
void rpc_gather(const Client_Context& context, const RpcClientGatherArgs& args) {
  server_route_area_command(context.id, GameCommandType::GATHER_BERRY_AREA, args.start, args.end);
}

}  // namespace call_commands_world

void install_world_call_procedures() {
  using namespace call_commands_world;
  rpc_client_procedures.place_block = rpc_place_block;
  rpc_client_procedures.select_tree = rpc_select_tree;
  rpc_client_procedures.select_ore = rpc_select_ore;
  rpc_client_procedures.select_hunt_target = rpc_select_hunt_target;
  rpc_client_procedures.craft_order = rpc_craft_order;
  rpc_client_procedures.remove_craft_order = rpc_remove_craft_order;
  rpc_client_procedures.deploy_cart = rpc_deploy_cart;
  rpc_client_procedures.send_trade_run = rpc_send_trade_run;
  rpc_client_procedures.set_player_timetable = rpc_set_player_timetable;
  rpc_client_procedures.spawn_stockpile = rpc_spawn_stockpile;
  rpc_client_procedures.spawn_wheats = rpc_spawn_wheats;
  rpc_client_procedures.reap_wheats = rpc_reap_wheats;
  rpc_client_procedures.gather = rpc_gather;
}
