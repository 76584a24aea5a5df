#pragma once
// Executors of the world commands: placement, area work, target work and craft orders, and the
// craft scheduler. Each takes the command as drained and returns its one result.
// State: main thread only (the command phase and the work-scheduling phase of the tick, before
// the unit workers start); no locks.
#include "engine/math.h"
#include "generated/records.h"

AuthoritativeCommandResult execute_authoritative_place_block(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_create_stockpile(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_spawn_entity(const AuthenticatedGameCommand& command);

// The last workshop kind; a placed workshop names one of WOODWORK..BAKERY.
constexpr u8 LAST_WORKSHOP_TYPE = static_cast<u8>(WORKSHOP_TYPE::BAKERY);

struct Construction_Tasks {
  BuildTask* root = nullptr;
  AuthoritativeCommandError error = AuthoritativeCommandError::NONE;
};
// The BuildTask root of a new construction site and its BuildsiteHaulTask child.
Construction_Tasks create_authoritative_construction_tasks(Player* player, vec2l anchor, u64 block_id);

AuthoritativeCommandResult execute_authoritative_sow_wheat_area(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_reap_wheat_area(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_gather_berry_area(const AuthenticatedGameCommand& command);
// The first active reap task on the wheat, whoever owns it; null for id 0.
ReapTask* find_active_reap_task_for_wheat(u64 wheat_id);

AuthoritativeCommandResult execute_authoritative_cut_tree_target(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_mine_ore_target(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_hunt_target(const AuthenticatedGameCommand& command);
// The first active woodcut task on the tree, whoever owns it; null for id 0.
WoodCutTask* find_active_woodcut_task_for_tree(u64 tree_id);

// Orders one workshop may hold. The order list travels with the workshop, and a player has no
// use for a longer queue than this; the cap keeps a client from growing it without bound.
constexpr s64 MAX_CRAFT_ORDERS_PER_WORKSHOP = 64;

AuthoritativeCommandResult execute_authoritative_add_craft_order(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_cancel_craft_order(const AuthenticatedGameCommand& command);
// Once per tick: the first runnable waiting order of every idle workshop without an order in
// progress becomes a craft task tree. Returns how many trees were made.
s64 schedule_authoritative_workshop_crafts();
// A CraftTask root and one CraftHaulTask child per input the workshop lacks; null when the
// recipe does not fit or storing fails (a half-made tree is removed again).
CraftTask* create_authoritative_craft_task_tree(Player* player, Workshop* workshop, CraftOrder* order);
// Removes the root and its children from storage; nothing is journaled (never published).
bool rollback_authoritative_craft_task_tree(CraftTask* root);
CraftTask* find_active_craft_task_for_order(const Player* player, u64 workshop_id, u64 order_id);
