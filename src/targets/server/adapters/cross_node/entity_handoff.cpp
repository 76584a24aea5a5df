// Creatures crossing nodes (see entity_handoff.h). Main thread only.
#include "targets/server/adapters/cross_node/entity_handoff.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/entity/quorl_names.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/tasks/task_rebind.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_migration.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/replication/replication_send.h"
#include "targets/server/database/database_entity_handoff.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace {

// Moves a creature waiting at a border into a unit run by another node, and takes in creatures
// sent the other way. Sending runs in a fixed order: gather and check what travels, write the live
// rows, move them with one closure, and only after a confirmed commit notify the target and drop
// the local copies. A failure before that commit leaves the quorl in local storage. Authority
// reads and hand-offs share handoff_window_open, so server_end_entity_handoffs must follow the
// last crossing of a step to let the writer resume. Receiving opens and closes a barrier of its
// own.
constexpr std::string_view HANDOFF_SUBJECT = "entity handoff";
constexpr std::string_view ACTIVATION_SUBJECT = "entity handoff activation";
constexpr std::string_view BARRIER_FAILED = "could not enter database barrier";
constexpr std::string_view PIPELINE_STOPPED = "database pipeline did not resume";

// The store window the crossings of one unit-boundary step share: the first crossing that needs
// the store enters it, server_end_entity_handoffs leaves it. One drain of the writer per step,
// not two per crossing; each closure is still its own statement and transaction.
bool handoff_window_open = false;

// True when statements may run on the main connection now: the writer is not running, or the
// shared window is open (entered here when needed).
bool enter_handoff_window() {
  // With no async writer running, no barrier is begun and the flag stays false, so
  // server_end_entity_handoffs has nothing to end. A failed begin also leaves the flag false, and
  // the next crossing tries again.
  if (handoff_window_open || !server_database.async_active) return true;
  if (!db_sync_barrier_begin(server_database, HANDOFF_SUBJECT)) return false;
  handoff_window_open = true;
  return true;
}

// A tile is 32 units wide and 16 reaches its middle: tile (3, 2) gives (112, 80).
vec2 tile_centre(world_tile tile) {
  return v2(static_cast<f32>(tile.x * 32 + 16), static_cast<f32>(tile.y * 32 + 16));
}

// The view borrows the blob's memory, so the blob must outlive every use of it. An empty blob
// gives an empty view without looking at its data pointer.
std::string_view bytes_of(const Array<u8>& blob) {
  return blob.count > 0 ? std::string_view(reinterpret_cast<const char*>(blob.data), static_cast<size_t>(blob.count))
                        : std::string_view{};
}

// The fault "fail handoff_window" keeps every crossing to another node waiting at its border, so
// a test sees where each quorl would cross; one line per quorl and tile, not per tick.
bool handoff_held_by_fault(const Quorl* quorl, const Entity_Handoff_Authority& target) {
  // Kept between calls to remember what was logged, and emptied once the fault is off, so
  // switching it on again logs every held quorl anew.
  static std::vector<std::pair<u64, world_tile>> logged;
  if (!server_faults_fail("handoff_window")) {
    logged.clear();
    return false;
  }
  const u64 id = entity_id_of(quorl->entity);
  const world_tile tile = quorl->entity.handoff_tile;
  bool known = false;
  // A quorl has at most one entry. The same tile returns silently; a new tile overwrites the entry
  // and falls through to the log line.
  for (std::pair<u64, world_tile>& seen : logged) {
    if (seen.first != id) continue;
    if (world_tile_equal(seen.second, tile)) return true;
    seen.second = tile;
    known = true;
  }
  if (!known) logged.push_back({id, tile});
  log_info(Log_Subsystem::NETWORK, "Fault injection holds entity handoff entity=% tile=% target_node=%.", id,
           vec2l{tile.x, tile.y}, target.node_id);
  return true;
}

// Everything that leaves with the quorl, checked before anything is written.
struct Handoff_Parts {
  // Cart and task are borrowed from the unit's storage and the task manager. Only the two blobs
  // belong to this struct.
  Cart* cart = nullptr;
  Task* task = nullptr;
  std::vector<u64> cargo;  // the quorl's stacks, then the cart's
  Array<u8> blob{};
  Array<u8> cart_blob{};
  // Frees the blobs on every return path of the hand-off. The closure holds views into them, so
  // the parts must live until the closure statement has run.
  ~Handoff_Parts() {
    array_free(blob);
    array_free(cart_blob);
  }
};

// Returns false at the first thing that does not fit, possibly with the parts half filled. The
// caller then gives up for now, before any row has been written.
bool gather_parts(SimulationUnit* source, Quorl* quorl, Handoff_Parts& parts) {
  const u64 id = entity_id_of(quorl->entity);
  if (const u64 cart_id = static_cast<u64>(quorl->towed_cart_id)) {
    // The cart must be found both in the unit map and in this unit's own storage. The type check
    // is what makes the cast below valid.
    const u64* resident = tilemap.entity_to_simulation_unit.find(cart_id);
    Entity* entity = find_entity_in_storage(source->entities, cart_id);
    if (!resident || *resident != source->id || !entity || entity->entity_type != &type_info_Cart) return false;
    parts.cart = reinterpret_cast<Cart*>(entity);
    // The link has to hold in both directions, otherwise a cart hitched to another quorl would be
    // carried off.
    if (static_cast<u64>(parts.cart->hitched_quorl_id) != id || parts.cart->state != CART_STATE::HITCHED) return false;
  }
  // A zero id means no task. Otherwise the task must be assigned to this quorl and executed by
  // this unit at its present epoch; a task still stamped with an earlier epoch holds the whole
  // crossing back.
  if (const u64 task_id = static_cast<u64>(quorl->taskid)) {
    parts.task = get_task(task_id);
    if (!parts.task || static_cast<u64>(parts.task->assigned_quorl_id) != id ||
        static_cast<u64>(parts.task->executor_unit_id) != source->id ||
        parts.task->executor_unit_epoch != source->authority_epoch) {
      return false;
    }
  }
  if (!serialize_entity_execution_state(&quorl->entity, &parts.blob)) return false;
  if (parts.cart && !serialize_entity_execution_state(&parts.cart->entity, &parts.cart_blob)) return false;
  // Without a cart the second entry is null and is skipped. Slots holding 7, 0 and 9 on the quorl
  // and 12 on the cart give the cargo 7, 9, 12.
  for (const Entity* carrier : {&quorl->entity, parts.cart ? &parts.cart->entity : nullptr}) {
    if (!carrier) continue;
    for (const ItemSlot& slot : carrier->item_slots.slots) {
      if (slot.stack_id != 0) parts.cargo.push_back(slot.stack_id);
    }
  }
  // Each stack must lie in this unit's item pool, because after the commit finish_committed
  // removes it locally and asserts that the removal worked.
  for (u64 stack : parts.cargo) {
    ItemLocator locator{};
    if (!get_item_locator_for_target(stack, &locator) || locator.pool_id != source->id) return false;
  }
  return true;
}

// The live rows first, so the closure moves what this node holds now; stops at the first failure.
bool write_rows(Quorl* quorl, Handoff_Parts& parts) {
  // Both flags count: a statement that ran but answered false is a failure as well as one that did
  // not run.
  Db_Result<bool> written = db_upsert_entity(server_database, &quorl->entity);
  if (!written.ok || !written.value) return false;
  if (parts.cart) {
    written = db_upsert_entity(server_database, &parts.cart->entity);
    if (!written.ok || !written.value) return false;
  }
  for (u64 id : parts.cargo) {
    const ItemStack* stack = get_item_raw(id);
    if (!stack) return false;
    written = db_upsert_item(server_database, stack);
    if (!written.ok || !written.value) return false;
    // Marked directly after its own row is written, so stacks handled before a failing one stay
    // marked even though the function returns false.
    item_persistence_mark_saved(stack);
  }
  // A task without unsaved changes is not written again, unlike the entities and stacks, which are
  // written every time.
  if (parts.task && task_persistence_is_dirty(parts.task)) {
    written = db_upsert_task(server_database, parts.task);
    if (!written.ok || !written.value) return false;
    task_persistence_mark_saved(parts.task);
  }
  return true;
}

// Committed: the rows lie in the target unit at revision + 1; the target learns it and this node
// lets go of the quorl, its cart and its cargo.
void finish_committed(SimulationUnit* source, Quorl* quorl, Handoff_Parts& parts,
                      const Entity_Handoff_Authority& target, ServerNode* node) {
  // Ids and revisions are copied first, because the entities are gone from storage before the last
  // steps need them. A quorl held here at revision 7 is announced as 8, the number the commit
  // lookup also asks for.
  const u64 id = entity_id_of(quorl->entity);
  const u64 cart_id = parts.cart ? entity_id_of(parts.cart->entity) : 0;
  const u64 revision = quorl->entity.revision + 1;
  const u64 cart_revision = parts.cart ? parts.cart->entity.revision + 1 : 0;
  u64 task_revision = 0;
  // The local task is brought in line with its moved row and marked saved, so that no later save
  // writes the old executor back over it.
  if (parts.task) {
    parts.task->revision += 1;
    task_revision = parts.task->revision;
    parts.task->executor_unit_id = simulation_unit_id{target.unit_id};
    parts.task->executor_unit_epoch = target.authority_epoch;
    task_persistence_mark_saved(parts.task);
  }
  const u64 task_id = parts.task ? task_id_of(*parts.task) : 0;
  // A fault point between the commit and the notice, the gap that the target's recovery step has
  // to cover.
  server_faults_exit_after("handoff_commit");
  // A failed send is only logged. The rows already belong to the target unit, so the local copies
  // must go regardless; keeping them would leave the quorl on two nodes.
  if (!send_node_rpc_entity_handoff(node, id, revision, cart_id, cart_revision, task_id, task_revision, target.unit_id,
                                    target.authority_epoch, simulation_topology_revision,
                                    server_game_node_lease_token)) {
    log_error(Log_Subsystem::NETWORK, "Committed entity handoff could not notify target entity=% target_node=% unit=%.",
              id, target.node_id, target.unit_id);
  }
  // Sent while the entities still exist, since the calls take the live objects.
  send_replication_destroy_entity(&quorl->entity);
  if (parts.cart) send_replication_destroy_entity(&parts.cart->entity);
  for (u64 stack_id : parts.cargo) {
    // The stack is looked up and announced before its removal; afterwards only its id may be used.
    if (const ItemStack* stack = get_item_raw(stack_id)) send_replication_destroy_item(stack);
    bool removed = remove_item_from_owner(stack_id);
    quorls_assert(removed, "committed entity handoff lost local cargo stack=%", stack_id);
    remove_item_persistence_state(stack_id);
  }
  if (parts.cart) {
    // Once the cart leaves storage its pointer is dead, so the last step uses the id saved above.
    tilemap.entity_to_simulation_unit.remove(cart_id);
    destroy_entity_execution_runtime(&parts.cart->entity);
    bool removed = remove_entity_from_storage(source->entities, cart_id);
    quorls_assert(removed, "committed entity handoff lost local cart=%", cart_id);
    remove_entity_persistence_state(cart_id);
  }
  // The target reads the task from its row; a copy here would be a second executor.
  if (parts.task) forget_departed_task(task_id);
  // The quorl goes last. Its runtime and name are released while the pointer is still valid, and
  // after the storage removal only the id is used.
  tilemap.entity_to_simulation_unit.remove(id);
  destroy_entity_execution_runtime(&quorl->entity);
  // The name goes with the creature: the target reads its own copy from the row.
  free_quorl_name(quorl->name);
  remove_entity_from_storage(source->entities, id);
  remove_entity_persistence_state(id);
}

}  // namespace

Entity_Handoff_Authority server_read_entity_handoff_authority(chunk_key key) {
  // A chunk a running unit here holds is this node's: a crossing between two of its own units
  // needs no store read, which would drain the database writer inside the tick.
  if (const SimulationUnit* here = get_simulation_unit(key); here && simulation_unit_runs(*here)) {
    Entity_Handoff_Authority owner = local_entity_handoff_authority(key);
    owner.node_id = std::string(server_node_id());
    owner.lease_token = server_game_node_lease_token;
    return owner;
  }
  // Returned with its default values when the window cannot be entered, so callers must look at
  // the flags before using the rest.
  Entity_Handoff_Authority owner;
  // Read inside the step's window, which the hand-off that may follow uses too.
  if (!enter_handoff_window()) return owner;
  const Server_Unit_Authority read = server_read_simulation_unit_authority(key);
  owner.ok = read.ok;
  owner.found = read.found;
  owner.unit_id = read.unit_id;
  owner.authority_epoch = read.authority_epoch;
  owner.node_id = read.owner_node_id;
  owner.lease_token = read.lease_token;
  owner.lease_active = read.lease_active;
  // An empty owner never counts as local, even if this node's own id were empty too.
  owner.local = !read.owner_node_id.empty() && read.owner_node_id == server_node_id();
  return owner;
}

// Checks that need no store come first, so a crossing that cannot happen never stops the writer.
// After COMMITTED the quorl has been removed from storage and the caller must not touch its
// pointer again.
Entity_Handoff_Outcome server_hand_off_entity_to_node(SimulationUnit* source, Quorl* quorl,
                                                      const Entity_Handoff_Authority& target) {
  if (!source || !quorl) return Entity_Handoff_Outcome::NOT_COMMITTED;
  ServerNode* node = server_node_find_by_id(target.node_id);
  if (!server_node_usable(node)) return Entity_Handoff_Outcome::TARGET_UNAVAILABLE;
  if (handoff_held_by_fault(quorl, target)) return Entity_Handoff_Outcome::NOT_COMMITTED;
  Handoff_Parts parts;
  if (!gather_parts(source, quorl, parts)) return Entity_Handoff_Outcome::NOT_COMMITTED;

  if (!enter_handoff_window()) {
    server_fail_closed_on_topology_ambiguity(HANDOFF_SUBJECT, BARRIER_FAILED);
    return Entity_Handoff_Outcome::NOT_COMMITTED;
  }
  const u64 id = entity_id_of(quorl->entity);
  bool committed = false;
  if (write_rows(quorl, parts)) {
    const world_tile source_tile = world_to_tile(quorl->entity.p, 0);
    const world_tile tile = quorl->entity.handoff_tile;
    const vec2 centre = tile_centre(tile);
    Db_Entity_Handoff_Closure closure;
    closure.id = id;
    closure.revision = quorl->entity.revision;
    closure.execution_state = bytes_of(parts.blob);
    if (parts.cart) {
      const world_tile cart_tile = world_to_tile(parts.cart->entity.p, 0);
      closure.cart_id = entity_id_of(parts.cart->entity);
      closure.cart_revision = parts.cart->entity.revision;
      closure.cart_execution_state = bytes_of(parts.cart_blob);
      // The cart lands on the same tile centre as the quorl, but its delta counts from its own
      // tile. With a hand-off tile of (32, 5), a cart on (30, 5) gets (2, 0).
      closure.cart_target_p = centre;
      closure.cart_tile_delta = vec2l{tile.x - cart_tile.x, tile.y - cart_tile.y};
    }
    if (parts.task) {
      closure.task = task_id_of(*parts.task);
      closure.task_revision = parts.task->revision;
    }
    // These values fence the closure. The source side is read live here, while the target side
    // comes from the authority the caller read earlier and may have aged since.
    closure.source_unit_id = source->id;
    closure.source_epoch = source->authority_epoch;
    closure.target_unit_id = target.unit_id;
    closure.target_epoch = target.authority_epoch;
    closure.source_node_id = server_node_id();
    closure.source_lease_token = server_game_node_lease_token;
    closure.target_node_id = target.node_id;
    closure.target_lease_token = target.lease_token;
    closure.topology_revision = simulation_topology_revision;
    const chunk_key chunk = world_tile_chunk(tile);
    closure.target_chunk = vec2l{chunk.x, chunk.y};
    closure.target_p = centre;
    // A quorl on tile (31, 5) with hand-off tile (32, 5) gets a delta of (1, 0) and the position
    // (1040, 176).
    closure.tile_delta = vec2l{tile.x - source_tile.x, tile.y - source_tile.y};
    Db_Result<bool> moved = db_handoff_entity_closure(server_database, closure);
    // Replaces a real success with a lost answer, which forces the lookup below to discover the
    // commit.
    if (moved.ok && moved.value && server_faults_lose_result("handoff_closure")) {
      moved = {false, false, "fault injection lost the closure's result"};
    }
    // An answered false is final: nothing moved. Only a missing answer needs the lookup.
    if (moved.ok) {
      committed = moved.value;
    } else {
      // The statement may have committed before its answer was lost: ask where the row is now.
      Db_Result<bool> resolved =
          server_faults_fail("handoff_resolution")
              ? Db_Result<bool>{false, false, "fault injection failed the handoff resolution"}
              : db_entity_handoff_committed(server_database, id, target.unit_id, quorl->entity.revision + 1);
      if (resolved.ok) {
        committed = resolved.value;
      } else {
        // Neither statement told where the row is, and guessing could leave the quorl on both
        // nodes or on neither.
        server_fail_closed_on_topology_ambiguity(HANDOFF_SUBJECT, resolved.error);
      }
    }
  }
  if (!committed) return Entity_Handoff_Outcome::NOT_COMMITTED;
  finish_committed(source, quorl, parts, target, node);
  return Entity_Handoff_Outcome::COMMITTED;
}

void server_end_entity_handoffs() {
  // Does nothing when no crossing opened the window, so a step may call it unconditionally.
  if (!handoff_window_open) return;
  // Cleared before the barrier ends, so a failed end is not attempted a second time by the next
  // call.
  handoff_window_open = false;
  if (!db_sync_barrier_end(server_database)) server_fail_closed_on_topology_ambiguity(HANDOFF_SUBJECT, PIPELINE_STOPPED);
}

void server_receive_node_entity_handoff(const Node_Call_Context& context, const RpcNodeEntityHandoffArgs& args) {
  ServerNode* sender = context.network_node;
  const std::string source = sender && !sender->id.empty() ? sender->id : std::string("<unknown>");
  Store_Answer ready{};
  if (server_node_usable(sender)) ready = server_game_node_simulation_ready(sender->id, args.source_lease_token);
  const SimulationUnit* unit = get_simulation_unit(args.target_unit_id);
  // The call must match this node's present state exactly: a running unit, the same epoch and the
  // same topology revision. A dropped call activates nothing, and the moved rows are left to the
  // recovery step.
  const bool current = ready.ok && ready.value && server_persistence_ready && unit && simulation_unit_runs(*unit) &&
                       unit->authority_epoch == args.target_epoch &&
                       args.topology_revision == simulation_topology_revision;
  if (!current) {
    log_warning(Log_Subsystem::NETWORK, "Dropped stale entity handoff entity=% source=% target_unit=% epoch=% topology=%/%.",
                args.entity, source, args.target_unit_id, args.target_epoch, args.topology_revision,
                simulation_topology_revision);
    return;
  }
  // Remembered before the barrier begins, so that the end below runs exactly when a begin did.
  const bool windowed = server_database.async_active;
  if (windowed && !db_sync_barrier_begin(server_database, "receive entity handoff")) {
    server_fail_closed_on_topology_ambiguity(ACTIVATION_SUBJECT, BARRIER_FAILED);
    return;
  }
  const Db_Result<bool> activated = db_receive_entity_handoff(
      server_database, args.entity, args.entity_revision, args.cart, args.cart_revision, args.task, args.task_revision,
      args.target_unit_id, args.target_epoch, server_node_id(), server_game_node_lease_token);
  bool resumed = true;
  // The writer is resumed before the activation result is judged, because it has to run again
  // after a failed activation too.
  if (windowed && !db_sync_barrier_end(server_database)) {
    resumed = false;
    server_fail_closed_on_topology_ambiguity(ACTIVATION_SUBJECT, PIPELINE_STOPPED);
  }
  if (activated.ok && activated.value && resumed) {
    log_verbose(Log_Subsystem::NETWORK, "Entity handoff activated entity=% cart=% task=% source=% unit=% revision=%.",
                args.entity, args.cart, args.task, source, args.target_unit_id, args.entity_revision);
    return;
  }
  // The store's own error wins, then the stopped pipeline. The last text covers a statement that
  // ran without error but answered false.
  const std::string error = !activated.error.empty() ? activated.error
                            : !resumed               ? std::string(PIPELINE_STOPPED)
                                                     : std::string("durable handoff was not available");
  log_error(Log_Subsystem::NETWORK, "Entity handoff activation failed entity=% cart=% task=% source=% unit=% error=%.",
            args.entity, args.cart, args.task, source, args.target_unit_id, error);
}

// The error text is set only on failure. The recovered number is not passed on, so finding nothing
// to recover is also a success.
bool server_recover_pending_entity_handoffs(std::string& error) {
  const Db_Result<s64> recovered =
      db_recover_pending_entity_handoffs(&server_database, server_node_id(), server_game_node_lease_token);
  if (!recovered.ok) error = recovered.error;
  return recovered.ok;
}
