#pragma once
// Kind registries: each family's compiled kinds seeded by name into its table, and the maps from
// name to registry id (writers) and from id to kind (readers). A family is given as its list of
// kind names indexed by kind code; an empty name (such as the NONE code) is never registered.
// State: main thread only, seeded while the pipeline is off or inside a barrier.
#include <span>
#include <string_view>

#include "targets/server/database/database_state.h"

using Db_Kind_Names = std::span<const std::string_view>;

// The compiled lists, in the order of the kind enumerations (code 0 is no kind).
Db_Kind_Names db_block_kind_names();
Db_Kind_Names db_entity_kind_names();
Db_Kind_Names db_item_kind_names();
Db_Kind_Names db_task_kind_names();

struct Db_Seed_Result {
  bool ok = false;
  std::string error;
};

Db_Seed_Result db_seed_type_registry(DatabaseState& db, Db_Kind_Names types, std::string_view table,
                                     Db_Kind_Name_To_Id& type_to_id, Db_Kind_Id_To_Kind& id_to_type, bool& loaded);
Db_Seed_Result db_seed_block_types(DatabaseState& db, Db_Kind_Names types = db_block_kind_names());
Db_Seed_Result db_seed_entity_types(DatabaseState& db, Db_Kind_Names types = db_entity_kind_names());
Db_Seed_Result db_seed_item_types(DatabaseState& db, Db_Kind_Names types = db_item_kind_names());
Db_Seed_Result db_seed_task_types(DatabaseState& db, Db_Kind_Names types = db_task_kind_names());

// Registry id of a kind, 0 when it has none (unknown code, non-record kind, not seeded).
s64 db_block_type_id(const DatabaseState& db, Db_Kind t);
s64 db_entity_type_id(const DatabaseState& db, Db_Kind t);
s64 db_item_type_id(const DatabaseState& db, Db_Kind t);
s64 db_task_type_id(const DatabaseState& db, Db_Kind t);
// Kind of a registry id, DB_KIND_EMPTY when none.
Db_Kind db_block_type_from_id(const DatabaseState& db, s64 id);
Db_Kind db_entity_type_from_id(const DatabaseState& db, s64 id);
Db_Kind db_item_type_from_id(const DatabaseState& db, s64 id);
Db_Kind db_task_type_from_id(const DatabaseState& db, s64 id);

s64 db_type_id_lookup(const Db_Kind_Name_To_Id& type_to_id, std::string_view name);
Db_Kind db_type_from_id_lookup(const Db_Kind_Id_To_Kind& id_to_type, s64 id);

// A kind's record name, "" for a code outside the family or a non-record kind.
std::string_view db_block_type_name(Db_Kind t);
std::string_view db_entity_type_name(Db_Kind t);
std::string_view db_item_type_name(Db_Kind t);
std::string_view db_task_type_name(Db_Kind t);
