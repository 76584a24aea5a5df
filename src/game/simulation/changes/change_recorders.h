#pragma once
// The per-kind recorders: each stamps the object's revision and adds one entry to the journal
// of the unit that holds the object (or the host journal). Each returns false when nothing was
// recorded; callers that must not lose a change assert on false.
// State: inside a unit job a recorder writes only the job's own unit (the item, entity and task
// recorders check it; the block, craft-order and stockpile recorders are called there only for
// the unit's own objects); the host journal and the host-only recorders are main thread only.
#include "generated/records.h"

bool record_block_committed_change(Block* block, CommittedWorldOperation operation);
bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation operation);
// UPDATE and MOVE also bring the positions of the stacks the entity carries up to date.
bool record_entity_committed_change(Entity* entity, CommittedWorldOperation operation);
bool record_task_committed_change(Task* task, CommittedWorldOperation operation, u64 journal_quorl_hint,
                                  bool revision_already_advanced);
bool record_task_tree_committed_change(u64 root_task_id, CommittedWorldOperation operation, u64 revision);
// The stockpile is named by its id and first tile (its unit is the one containing that tile).
bool record_stockpile_committed_change(u64 stockpile_id, world_tile start, CommittedWorldOperation operation);
bool record_craft_order_committed_change(Workshop* workshop, CraftOrder* order, CommittedWorldOperation operation);
bool record_player_contract_committed_change(const PlayerContract* contract, CommittedWorldOperation operation);
bool record_player_loan_committed_change(PlayerLoan* loan, CommittedWorldOperation operation);
bool record_player_timetable_committed_change(Player* player);

// Moves the entity's item slots to the entity's tile; each carried stack whose slot moved (found
// through the slot's pool entry, when that entry still holds the slot's stack) gets its revision
// advanced and an ITEM UPDATE. Returns how many stacks were updated.
s64 synchronize_authoritative_entity_item_positions(Entity* entity);

// The player-contract revision counter: stamped on each contract entry, then advanced
// (skipping 0). The contract runtime resets it to 1.
extern u64 player_contract_revision_next;
