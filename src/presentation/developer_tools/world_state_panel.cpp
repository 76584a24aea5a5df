// The world-state inspector (see world_state_panel.h).
#include "presentation/developer_tools/world_state_panel.h"

#include <imgui.h>

#include <string>

#include "engine/format.h"
#include "game/domain/players.h"
#include "game/world/chunk.h"
#include "presentation/developer_tools/entity_editor.h"
#include "presentation/diagnostics/value_text.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"

namespace {

// A node identified by the address, labelled without interpreting '%' in the label.
bool record_node(const void* id, const std::string& label) {
  // The open state hangs on the address, so a label that changes, for example with a new owner id,
  // leaves the node as the developer set it. A true return means the node is open and was pushed,
  // and the caller must then call TreePop exactly once.
  return ImGui::TreeNodeEx(id, ImGuiTreeNodeFlags_None, "%s", label.c_str());
}

void player_node(Player& player) {
  if (record_node(&player, tprint("Player #%", static_cast<u64>(player.id)))) {
    entity_widget(&type_info_Player, &player, {}, {});
    ImGui::TreePop();
  }
}

// Walks one kind's storage by reference, so the node's id is the record's place in storage and the
// widget gets the record itself, not a copy.
template <typename Kind>
void entity_nodes() {
  const Type_Info* type = type_of<Kind>();
  for (Kind& record : client_entity_storage_array<Kind>()) {
    const Entity& entity = record.entity;
    // The state is tested as bits, so a record with DESTROYED set beside other bits is skipped
    // too.
    if (static_cast<u8>(entity.lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED)) continue;
    // One buffer for all: the entities are thousands.
    static std::string label;
    // The buffer is static inside a template, so there is one per Kind. Without the clear, each
    // label would begin with the text of all the earlier ones.
    label.clear();
    tprint_append(label, "% #% (owner %)", type->name, static_cast<u64>(entity.id), static_cast<u64>(entity.owner_id));
    if (record_node(&record, label)) {
      entity_widget(type, &record, {}, {});
      ImGui::TreePop();
    }
  }
}

// The id is built from the key, so key (3, -2) gives "chunk_3;-2" and the open state survives the
// chunk being stored at another address.
void chunk_node(Chunk& chunk) {
  const std::string id = tprint("chunk_%;%", chunk.key.x, chunk.key.y);
  // Applies to the next node only, so it must stay directly before it.
  ImGui::SetNextItemOpen(false, ImGuiCond_Once);
  // A closed node pushes nothing, hence the return without TreePop; its blocks are then neither
  // visited nor formatted.
  if (!ImGui::TreeNodeEx(id.c_str(), ImGuiTreeNodeFlags_None, "Chunk %s",
                         value_text(&type_info_chunk_key, &chunk.key).c_str())) {
    return;
  }
  ImGui::SetNextItemOpen(true, ImGuiCond_Once);
  // Each chunk uses the same "Blocks" id. They stay apart because the enclosing chunk node is on
  // the ImGui ID stack at this point.
  if (ImGui::TreeNodeEx("Blocks", ImGuiTreeNodeFlags_None, "Blocks (%lld)", static_cast<long long>(chunk.blocks.count))) {
// The kind list expands this once per block kind, pasting the name into the member `_name`, so a
// kind added to the list gets its rows without a change here.
#define QUORLS_BLOCK_ROWS(Kind, name)                                                                  \
  for (Kind & record : chunk.blocks._##name) {                                                         \
    if (static_cast<u8>(record.block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) continue;      \
    debug_chunk_block_row(type_of<Kind>(), &record);                                                   \
  }
    QUORLS_KINDS_BLOCK(QUORLS_BLOCK_ROWS)
#undef QUORLS_BLOCK_ROWS
    ImGui::TreePop();
  }
  ImGui::TreePop();
}

// The line is the record's address alone; no field of the task is read.
template <typename Kind>
void task_lines(Bucket_Array<Kind, TASK_STORAGE_BUCKET_SIZE>& tasks) {
  for (Kind& record : tasks) {
    const std::string line = tprint("%", static_cast<const void*>(&record));
    ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
  }
}

// Cart-deploy and trade-run tasks are left out.
void task_nodes(TaskStorage& storage) {
  // The lines come grouped by kind in this order, with no heading between the groups.
  task_lines(storage._buildtask);
  task_lines(storage._buildsitehaultask);
  task_lines(storage._crafthaultask);
  task_lines(storage._crafttask);
  task_lines(storage._exchangedeposittask);
  task_lines(storage._exchangewithdrawtask);
  task_lines(storage._gathertask);
  task_lines(storage._hunttask);
  task_lines(storage._reaptask);
  task_lines(storage._sowtask);
  task_lines(storage._stockpilehaultask);
  task_lines(storage._walktask);
  task_lines(storage._woodcuttask);
  task_lines(storage._mineoretask);
  task_lines(storage._eattask);
  task_lines(storage._sleeptask);
  task_lines(storage._cartloadtask);
}

}  // namespace

// The pointer carries no type, so `type` must describe the very record that `block` points to.
void debug_chunk_block_row(const Type_Info* type, const void* block) {
  // One buffer for every row of the frame: the tree shows thousands of them.
  static std::string line;
  line.clear();
  append_value_text(line, type, block);
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
}

void debug_world_state_panel() {
  // The same record may also be listed under "Players"; the ids still differ there, because that
  // node is on the ID stack.
  if (Player* local = get_localplayer()) {
    ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    if (record_node(local, tprint("Local Player #%", static_cast<u64>(local->id)))) {
      entity_widget(&type_info_Player, local, {}, {});
      ImGui::TreePop();
    }
  } else {
    const std::string line = tprint("Local Player: unavailable (reconnecting; id=%, players=%)",
                                    client_session.localplayer_id, authoritative_players.count());
    ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
  }

  ImGui::SetNextItemOpen(true, ImGuiCond_Once);
  if (ImGui::TreeNode("Players")) {
    for (auto& entry : authoritative_players) player_node(entry.value);
    ImGui::TreePop();
  }

  // Entities and chunks start closed, and while they are closed their loops do not run, which
  // keeps the tab cheap for a large world.
  ImGui::SetNextItemOpen(false, ImGuiCond_Once);
  if (ImGui::TreeNode("Entities")) {
    entity_nodes<Cart>();
    entity_nodes<Cow>();
    entity_nodes<Quorl>();
    entity_nodes<Pig>();
    ImGui::TreePop();
  }

  ImGui::SetNextItemOpen(false, ImGuiCond_Once);
  if (ImGui::TreeNode("Chunks")) {
    for (Chunk& chunk : tilemap.chunk_storage) chunk_node(chunk);
    ImGui::TreePop();
  }

  ImGui::SetNextItemOpen(true, ImGuiCond_Once);
  if (ImGui::TreeNode("Tasks")) {
    // Without a task storage the node is merely empty; TreePop is still due because the node
    // itself is open.
    if (TaskStorage* storage = client_task_storage()) task_nodes(*storage);
    ImGui::TreePop();
  }
}
