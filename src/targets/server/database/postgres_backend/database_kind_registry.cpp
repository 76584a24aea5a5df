// Kind registries. State: the DatabaseState's maps, main thread only.
#include "targets/server/database/postgres_backend/database_kind_registry.h"

#include "engine/log/log.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

Db_Kind_List family_kinds(const Kind_Family& family) {
  return Db_Kind_List(family.kinds, static_cast<size_t>(family.count));
}

std::string_view record_name(Db_Kind t) {
  if (!t || t->kind != Type_Kind::RECORD || !t->name) return {};
  return t->name;
}

Db_Seed_Result seed_failure(std::string error) {
  Db_Seed_Result r;
  r.error = std::move(error);
  return r;
}

}  // namespace

Db_Kind_List db_block_kinds() { return family_kinds(kind_family_BLOCK_TYPE); }
Db_Kind_List db_entity_kinds() { return family_kinds(kind_family_ENTITY_TYPE); }
Db_Kind_List db_item_kinds() { return family_kinds(kind_family_ITEM_TYPE); }
Db_Kind_List db_task_kinds() { return family_kinds(kind_family_TASK_TYPE); }
Db_Kind db_no_kind() { return &type_info_Empty; }

Db_Seed_Result db_seed_type_registry(DatabaseState& db, Db_Kind_List types, std::string_view table,
                                     std::string_view (*type_name)(Db_Kind), Db_Kind_Name_To_Id& type_to_id,
                                     Db_Kind_Id_To_Kind& id_to_type, bool& loaded) {
  f64 started = db_log_begin();
  std::string insert = tprint("INSERT INTO %(name) VALUES ($1) ON CONFLICT (name) DO NOTHING", table);
  for (Db_Kind kind : types) {
    std::string name(type_name(kind));
    if (name.empty()) continue;
    const char* values[1] = {name.c_str()};
    PGresult* result = db_pq_exec_params(db, insert, 1, nullptr, values, nullptr, nullptr, 0);
    Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "seed", table);
    PQclear(result);
    if (!check.ok) return seed_failure(check.error);
  }
  PGresult* result =
      db_pq_exec_params(db, tprint("SELECT id, name FROM %", table), 0, nullptr, nullptr, nullptr, nullptr, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
  if (!check.ok) {
    PQclear(result);
    return seed_failure(check.error);
  }
  s32 rows = PQntuples(result);
  for (s32 row = 0; row < rows; ++row) {
    Db_Parsed_S64 id = parse_binary_s64(result, row, 0);
    if (!id.ok || PQgetisnull(result, row, 1)) continue;
    std::string_view name(PQgetvalue(result, row, 1), static_cast<size_t>(PQgetlength(result, row, 1)));
    for (Db_Kind kind : types) {
      if (type_name(kind).empty() || type_name(kind) != name) continue;
      type_to_id.set(std::string(name), id.value);
      id_to_type.set(id.value, kind);
      break;
    }
  }
  PQclear(result);
  loaded = true;
  db_log_finish("read", table, started, rows, "");
  Db_Seed_Result ok;
  ok.ok = true;
  return ok;
}

Db_Seed_Result db_seed_block_types(DatabaseState& db, Db_Kind_List types) {
  return db_seed_type_registry(db, types, "block_types", db_block_type_name, db.block_type_to_id,
                               db.block_id_to_block_type, db.block_types_loaded);
}
Db_Seed_Result db_seed_entity_types(DatabaseState& db, Db_Kind_List types) {
  return db_seed_type_registry(db, types, "entity_types", db_entity_type_name, db.entity_type_to_id,
                               db.entity_id_to_entity_type, db.entity_types_loaded);
}
Db_Seed_Result db_seed_item_types(DatabaseState& db, Db_Kind_List types) {
  return db_seed_type_registry(db, types, "item_types", db_item_type_name, db.item_type_to_id,
                               db.item_id_to_item_type, db.item_types_loaded);
}
Db_Seed_Result db_seed_task_types(DatabaseState& db, Db_Kind_List types) {
  return db_seed_type_registry(db, types, "task_types", db_task_type_name, db.task_type_to_id,
                               db.task_id_to_task_type, db.task_types_loaded);
}

s64 db_type_id_lookup(const Db_Kind_Name_To_Id& type_to_id, std::string_view name) {
  if (name.empty()) return 0;
  const s64* id = type_to_id.find(std::string(name));
  return id ? *id : 0;
}

Db_Kind db_type_from_id_lookup(const Db_Kind_Id_To_Kind& id_to_type, s64 id) {
  const Db_Kind* kind = id_to_type.find(id);
  return kind ? *kind : db_no_kind();
}

std::string_view db_block_type_name(Db_Kind t) { return record_name(t); }
std::string_view db_entity_type_name(Db_Kind t) { return record_name(t); }
std::string_view db_item_type_name(Db_Kind t) { return record_name(t); }
std::string_view db_task_type_name(Db_Kind t) { return record_name(t); }

s64 db_block_type_id(const DatabaseState& db, Db_Kind t) {
  return db_type_id_lookup(db.block_type_to_id, db_block_type_name(t));
}
s64 db_entity_type_id(const DatabaseState& db, Db_Kind t) {
  return db_type_id_lookup(db.entity_type_to_id, db_entity_type_name(t));
}
s64 db_item_type_id(const DatabaseState& db, Db_Kind t) {
  return db_type_id_lookup(db.item_type_to_id, db_item_type_name(t));
}
s64 db_task_type_id(const DatabaseState& db, Db_Kind t) {
  return db_type_id_lookup(db.task_type_to_id, db_task_type_name(t));
}

Db_Kind db_block_type_from_id(const DatabaseState& db, s64 id) {
  return db_type_from_id_lookup(db.block_id_to_block_type, id);
}
Db_Kind db_entity_type_from_id(const DatabaseState& db, s64 id) {
  return db_type_from_id_lookup(db.entity_id_to_entity_type, id);
}
Db_Kind db_item_type_from_id(const DatabaseState& db, s64 id) {
  return db_type_from_id_lookup(db.item_id_to_item_type, id);
}
Db_Kind db_task_type_from_id(const DatabaseState& db, s64 id) {
  return db_type_from_id_lookup(db.task_id_to_task_type, id);
}
