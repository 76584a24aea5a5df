// The in-memory world digest and its file (see world_digest.h). Main thread only.
#include "targets/server/world_digest.h"

#include <cstdio>
#include <cstdlib>

#include "engine/log/log.h"
#include "game/block/block_storage.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/changes/entity_kind_data.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/replication/replicated_object_dump.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_world_digest.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/runtime_state.h"

namespace {

// The frame flush writes a player's block whole and a generated one as its override row.
void add_block(std::vector<std::string>& lines, const Block& block) {
  // Returning before a line is started keeps the digest free of blocks that the store would not
  // hold, so a destroyed block looks the same as one that never existed.
  if (has_flag(block.state, BLOCK_STATE::DESTROYED) || !block_should_persist(&block)) return;
  // Owner 0 marks a generated block. It gets a null owner_id, generated true and the current
  // generator version; a block with owner 7 gets 7, false and a null version. Both branches write
  // the same columns in the same order, which a comparison by text depends on.
  const bool generated = block.owner_id == 0;
  World_Digest_Line line("blocks");
  line.id("id", block.id);
  line.kind("block_type", db_block_type_name(block.block_type));
  if (generated) {
    line.null("owner_id");
  } else {
    line.id("owner_id", block.owner_id);
  }
  line.int8("x", block.pos.x);
  line.int8("y", block.pos.y);
  line.int8("health", block.health);
  line.int8("state", static_cast<u8>(block.state));
  line.float4("build_progress", block.build_progress);
  line.json("needed_materials", block_needed_materials_to_json(&block));
  line.json("data", block_specialization_to_json(&block));
  line.boolean("generated", generated);
  if (generated) {
    line.int8("generator_version", GENERATED_BLOCK_VERSION);
  } else {
    line.null("generator_version");
  }
  lines.push_back(std::move(line.text));
}

// Adds one line for a living entity that entity_should_persist accepts, and nothing otherwise.
// Column names and their order are part of the text being compared, so changing either changes the
// digest even when the world is the same.
void add_entity(std::vector<std::string>& lines, const Entity& entity) {
  if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) || !entity_should_persist(&entity)) return;
  World_Digest_Line line("entities");
  line.id("id", static_cast<u64>(entity.id));
  line.kind("entity_type", db_entity_type_name(entity.entity_type));
  line.id("owner_id", static_cast<u64>(entity.owner_id));
  line.float4("x", entity.p.x);
  line.float4("y", entity.p.y);
  line.int8("health", entity.health);
  line.json("data", entity_specialization_to_json(&entity));
  line.id("simulation_unit_id", static_cast<u64>(entity.unit_id));
  line.id("revision", entity.revision);
  const Array<u8>& blob = entity.execution_state;
  // A blob without data is written with length 0, whatever its count says, so the writer is never
  // given a null pointer with a positive length.
  line.bytes("execution_state", blob.data, blob.data ? blob.count : 0);
  lines.push_back(std::move(line.text));
}

// Adds two lines for a stack, one for the item and one for its slot, or none at all. Both are
// built from the same slot lookup, so a stack never appears without its position.
void add_stack(std::vector<std::string>& lines, const ItemStack& stack) {
  if (has_flag(stack.state, ITEM_STATE::DESTROYED)) return;
  const ItemSlot* slot = get_item_slot(stack.id);
  if (!slot) return;  // the writer refuses a stack without its slot
  World_Digest_Line line("item_stacks");
  line.id("id", stack.id);
  line.id("owner_id", stack.owner_id);
  line.kind("item_type", db_item_type_name(stack.item_type));
  line.int8("count", stack.count);
  line.int8("state", static_cast<s64>(stack.state));
  // The unit comes from the slot's pool, not from the stack itself, so a stack is listed under the
  // pool that its slot names.
  line.id("simulation_unit_id", slot->pool_id);
  line.id("revision", stack.revision);
  line.id("finance_sequence", stack.finance_sequence);
  lines.push_back(std::move(line.text));
  // The slot line has no id of its own; stack_id ties it back to the item line above.
  World_Digest_Line slot_line("item_slots");
  slot_line.id("stack_id", stack.id);
  slot_line.int8("owner_kind", static_cast<s64>(slot->owner.kind));
  slot_line.id("owner_key", slot->owner.key);
  slot_line.int8("x", slot->pos.x);
  slot_line.int8("y", slot->pos.y);
  slot_line.int8("slot_index", slot->index);
  slot_line.int8("state", static_cast<s64>(slot->state));
  lines.push_back(std::move(slot_line.text));
}

// Finished and cancelled tasks are left out, so a task that completes between two digests shows up
// as a missing line rather than a changed state.
void add_task(std::vector<std::string>& lines, const Task& task) {
  if (task.state == TASK_STATE::COMPLETED || task.state == TASK_STATE::CANCELLED) return;
  World_Digest_Line line("tasks");
  line.id("id", task_id_of(task));
  line.kind("task_type", db_task_type_name(task.task_type));
  line.id("owner_id", static_cast<u64>(task.owner_id));
  line.id_or_null("parent_id", static_cast<u64>(task.parent_id));
  line.id_or_null("assigned_quorl_id", static_cast<u64>(task.assigned_quorl_id));
  line.int8("state", static_cast<s64>(task.state));
  line.int8("location_x", task.location.x);
  line.int8("location_y", task.location.y);
  line.id("order_index", task_order_index(&task));
  line.json("data", task_specialization_to_json(&task));
  line.id("revision", task.revision);
  line.id_or_null("executor_unit_id", static_cast<u64>(task.executor_unit_id));
  line.id("executor_unit_epoch", task.executor_unit_epoch);
  line.id("claimed_tool_id", static_cast<u64>(task.claimed_tool_id));
  line.boolean("walk_failed", task.walk_failed);
  lines.push_back(std::move(line.text));
}

void add_stockpile(std::vector<std::string>& lines, const Stockpile& stockpile) {
  World_Digest_Line line("stockpiles");
  line.id("id", stockpile.id);
  line.id("owner_id", stockpile.owner_id);
  line.int8("start_x", stockpile.start.x);
  line.int8("start_y", stockpile.start.y);
  line.int8("end_x", stockpile.end.x);
  line.int8("end_y", stockpile.end.y);
  lines.push_back(std::move(line.text));
}

// getenv needs a terminated string, which a string_view does not promise, hence the copy. The
// returned pointer refers to the environment and not to the temporary, so it outlives this call;
// it is null when the variable is unset.
const char* environment(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// Set when the ready digest stopped the node: the file then keeps that digest.
bool stopped_after_ready = false;

}  // namespace

// Walks each simulation unit for its blocks, entities, item stacks and stockpiles, then adds the
// tasks once at the end because they live in the task manager and not in a unit. The order follows
// the storage, so two equal worlds may list their lines differently until the text is sorted.
std::vector<std::string> world_digest_lines() {
  std::vector<std::string> lines;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for_each_unit_chunk(&unit, [&](Chunk* chunk) {
      for_each_stored_block(chunk->blocks, [&](Block& block) { add_block(lines, block); });
    });
    for_each_entity_in_storage(unit.entities, [&](Entity& entity) { add_entity(lines, entity); });
    for (const ItemStack& stack : unit.item_pool.stacks) add_stack(lines, stack);
    for (auto& entry : unit.stockpiles) add_stockpile(lines, entry.value);
  });
  // Without a task store the digest simply has no task lines.
  if (task_manager.tasks) for_each_stored_task(*task_manager.tasks, [&](Task& task) { add_task(lines, task); });
  return lines;
}

namespace world_digest {

// Written beside and renamed, so a reader never sees half a file.
bool write_whole_file(const std::string& target, const std::string& text, const char* what, const char* written) {
  // The partial file shares the target's directory, so the rename stays within one file system and
  // can replace the target in one step.
  const std::string partial = target + ".partial";
  FILE* file = std::fopen(partial.c_str(), "wb");
  bool ok = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result counts too, because buffered bytes may only reach the disk here and a full disk can
  // surface at this point.
  if (file) ok = std::fclose(file) == 0 && ok;
  // Reached only when every byte was written and the close succeeded; after an earlier failure the
  // previous target file stays as it was.
  if (ok) ok = std::rename(partial.c_str(), target.c_str()) == 0;
  if (!ok) {
    log_error(Log_Subsystem::NONE, "Could not write the % to %.", what, target);
    return false;
  }
  log_info(Log_Subsystem::NONE, "% written to % (% bytes).", written, target, text.size());
  return true;
}

}  // namespace world_digest

bool write_world_digest(std::string_view path) {
  return world_digest::write_whole_file(std::string(path), world_digest_text(world_digest_lines()), "world digest",
                                       "World digest");
}

bool write_replicated_object_dump(std::string_view path) {
  // Each line ends with a newline, the last one included. With no lines the file is written empty,
  // which still counts as success because writing 0 bytes returns the expected 0.
  std::string text;
  for (const std::string& line : server_memory_object_lines()) text += line + "\n";
  return world_digest::write_whole_file(std::string(path), text, "replicated object dump", "Replicated object dump");
}

const std::string& world_digest_path() {
  // The lambda runs on the first call only, so later changes to the environment have no effect and
  // the returned reference stays valid. An unset variable and one set to nothing both give an
  // empty path, which the callers treat as switched off.
  static const std::string path = [] {
    const char* value = environment(WORLD_DIGEST_ENV);
    return std::string(value ? value : "");
  }();
  return path;
}

bool server_stop_after_ready() {
  static const bool stop = [] {
    const char* value = environment(STOP_AFTER_READY_ENV);
    // Only the exact text "1" counts; "true" or "01" leaves the node running.
    return value && std::string_view(value) == "1";
  }();
  return stop;
}

void server_world_digest_ready() {
  if (stopped_after_ready) return;
  // Written before the stop is requested, so the file exists by the time the loop ends. Without
  // the stop setting, each further call writes the file again.
  if (!world_digest_path().empty()) write_world_digest(world_digest_path());
  if (server_stop_after_ready()) {
    // Set even when no path is configured. From here on the quit step writes neither the digest
    // nor the object dump.
    stopped_after_ready = true;
    log_info(Log_Subsystem::NONE, "Stopping after the world became ready (%=1).", STOP_AFTER_READY_ENV);
    running.store(false);
  }
}

void server_world_digest_quit() {
  if (stopped_after_ready || world_digest_path().empty()) return;
  write_world_digest(world_digest_path());
  write_replicated_object_dump(world_digest_path() + ".objects");
}
