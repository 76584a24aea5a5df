#pragma once
// Kind registries: each family's compiled kinds seeded by name into its table, and the maps from
// name to registry id (writers) and from id to kind (readers). A kind is its record descriptor;
// its registry name is its record name. State: main thread only, seeded while the pipeline is off
// or inside a barrier.
#include <span>
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

using Db_Kind_List = std::span<const Db_Kind>;

// The compiled kind lists, in the order of the kind enumerations.
Db_Kind_List db_block_kinds();
Db_Kind_List db_entity_kinds();
Db_Kind_List db_item_kinds();
Db_Kind_List db_task_kinds();
// The no-kind value that readers compare against (the descriptor of `Empty`).
Db_Kind db_no_kind();

struct Db_Seed_Result {
  bool ok = false;
  std::string error;
};

// `type_name` gives a kind's registry name; kinds whose name is empty are never registered.
Db_Seed_Result db_seed_type_registry(DatabaseState& db, Db_Kind_List types, std::string_view table,
                                     std::string_view (*type_name)(Db_Kind), Db_Kind_Name_To_Id& type_to_id,
                                     Db_Kind_Id_To_Kind& id_to_type, bool& loaded);
Db_Seed_Result db_seed_block_types(DatabaseState& db, Db_Kind_List types = db_block_kinds());
Db_Seed_Result db_seed_entity_types(DatabaseState& db, Db_Kind_List types = db_entity_kinds());
Db_Seed_Result db_seed_item_types(DatabaseState& db, Db_Kind_List types = db_item_kinds());
Db_Seed_Result db_seed_task_types(DatabaseState& db, Db_Kind_List types = db_task_kinds());

// Registry id of a kind, 0 when it has none (null, non-record kind, not seeded).
s64 db_block_type_id(const DatabaseState& db, Db_Kind t);
s64 db_entity_type_id(const DatabaseState& db, Db_Kind t);
s64 db_item_type_id(const DatabaseState& db, Db_Kind t);
s64 db_task_type_id(const DatabaseState& db, Db_Kind t);
// Kind of a registry id, db_no_kind() when none.
Db_Kind db_block_type_from_id(const DatabaseState& db, s64 id);
Db_Kind db_entity_type_from_id(const DatabaseState& db, s64 id);
Db_Kind db_item_type_from_id(const DatabaseState& db, s64 id);
Db_Kind db_task_type_from_id(const DatabaseState& db, s64 id);

s64 db_type_id_lookup(const Db_Kind_Name_To_Id& type_to_id, std::string_view name);
Db_Kind db_type_from_id_lookup(const Db_Kind_Id_To_Kind& id_to_type, s64 id);

// A kind's record name, "" for null or a kind that is not a record type.
std::string_view db_block_type_name(Db_Kind t);
std::string_view db_entity_type_name(Db_Kind t);
std::string_view db_item_type_name(Db_Kind t);
std::string_view db_task_type_name(Db_Kind t);
