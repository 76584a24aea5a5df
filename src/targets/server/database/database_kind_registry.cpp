// Kind registries. State: the DatabaseState's maps, main thread only.
#include "targets/server/database/database_kind_registry.h"

#include "engine/log.h"
#include "targets/server/database/database_statements.h"

namespace {

// Ties compiled kind codes to the ids their names have in the database. Seeding inserts each
// non-empty name of a family into its table, then reads the table back to fill two maps in the
// DatabaseState, name to id and id to code. Writers go from code to name to id and readers from id
// to code, so until a family is seeded its maps give 0 or DB_KIND_EMPTY. A name's position in its
// array is its code, while the tables know names alone, so moving a name changes its code but not
// its id.
constexpr std::string_view BLOCK_KINDS[] = {"",     "Bed",   "Bush",     "Door",    "Exchange", "Tree",
                                            "Wall", "Wheat", "Workshop", "IronOre", "Flag"};
constexpr std::string_view ENTITY_KINDS[] = {"", "Cow", "Quorl", "Pig", "Cart"};
constexpr std::string_view ITEM_KINDS[] = {"",    "Berry",       "Gold",    "ItemBed", "ItemWheat", "Log", "Axe",
                                           "IronOreItem", "Pickaxe", "RawMeat", "Bread", "Flour",     "ItemCart"};
constexpr std::string_view TASK_KINDS[] = {"",
                                           "BuildTask",
                                           "BuildsiteHaulTask",
                                           "CraftHaulTask",
                                           "CraftTask",
                                           "ExchangeDepositTask",
                                           "ExchangeWithdrawTask",
                                           "GatherTask",
                                           "HuntTask",
                                           "ReapTask",
                                           "SowTask",
                                           "StockpileHaulTask",
                                           "WalkTask",
                                           "WoodCutTask",
                                           "MineOreTask",
                                           "EatTask",
                                           "SleepTask",
                                           "CartLoadTask",
                                           "CartDeployTask",
                                           "TradeRunTask"};

// The negative check comes first because the cast would turn a negative code into a huge index.
// ENTITY_KINDS has 5 entries, so code 4 gives "Cart" and code 5 gives an empty view, which the id
// lookup then turns into 0.
std::string_view kind_name(Db_Kind_Names names, Db_Kind t) {
  if (t < 0 || static_cast<size_t>(t) >= names.size()) return {};
  return names[static_cast<size_t>(t)];
}

Db_Seed_Result seed_failure(std::string error) {
  Db_Seed_Result r;
  r.error = std::move(error);
  return r;
}

}  // namespace

Db_Kind_Names db_block_kind_names() { return BLOCK_KINDS; }
Db_Kind_Names db_entity_kind_names() { return ENTITY_KINDS; }
Db_Kind_Names db_item_kind_names() { return ITEM_KINDS; }
Db_Kind_Names db_task_kind_names() { return TASK_KINDS; }

// Works in two passes: insert the names, then read the whole table, because ids of rows that
// existed before are needed too. The maps are not cleared first, so entries are added or
// overwritten. A failure returns before `loaded` is set, and this function opens no transaction of
// its own to take back names already inserted.
Db_Seed_Result db_seed_type_registry(DatabaseState& db, Db_Kind_Names types, std::string_view table,
                                     Db_Kind_Name_To_Id& type_to_id, Db_Kind_Id_To_Kind& id_to_type, bool& loaded) {
  f64 started = db_log_begin();
  // The table name is put into the text because an identifier cannot be a bound parameter. The
  // conflict clause lets every start seed again while a name keeps its existing id.
  std::string insert = tprint("INSERT INTO %(name) VALUES ($1) ON CONFLICT (name) DO NOTHING", table);
  for (std::string_view name : types) {
    if (name.empty()) continue;
    // A string_view need not end in a zero byte, but a text parameter without lengths is read as a
    // C string, hence the copy.
    std::string value(name);
    const char* values[1] = {value.c_str()};
    PGresult* result = db_pq_exec_params(db.connection, insert, 1, nullptr, values, nullptr, nullptr, 0);
    Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "seed", table);
    PQclear(result);
    if (!check.ok) return seed_failure(check.error);
  }
  // The last argument asks for binary results, which parse_binary_s64 needs for the id.
  PGresult* result =
      db_pq_exec_params(db.connection, tprint("SELECT id, name FROM %", table), 0, nullptr, nullptr, nullptr, nullptr, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
  if (!check.ok) {
    PQclear(result);
    return seed_failure(check.error);
  }
  s32 rows = PQntuples(result);
  for (s32 row = 0; row < rows; ++row) {
    Db_Parsed_S64 id = parse_binary_s64(result, row, 0);
    if (!id.ok || PQgetisnull(result, row, 1)) continue;
    std::string_view name(PQgetvalue(result, row, 1));
    // Matching by name gives the stored id its compiled code. A stored name that is not in `types`
    // gets no map entry, so its id later reads as DB_KIND_EMPTY. If a name is listed twice, the
    // lower code wins.
    for (size_t code = 0; code < types.size(); ++code) {
      if (types[code].empty() || types[code] != name) continue;
      type_to_id[std::string(name)] = id.value;
      id_to_type[id.value] = static_cast<Db_Kind>(code);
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

// The four wrappers differ only in table, maps and flag, which must belong to the same family or
// ids of one family would resolve as kinds of another.
Db_Seed_Result db_seed_block_types(DatabaseState& db, Db_Kind_Names types) {
  return db_seed_type_registry(db, types, "block_types", db.block_type_to_id, db.block_id_to_block_type,
                               db.block_types_loaded);
}
Db_Seed_Result db_seed_entity_types(DatabaseState& db, Db_Kind_Names types) {
  return db_seed_type_registry(db, types, "entity_types", db.entity_type_to_id, db.entity_id_to_entity_type,
                               db.entity_types_loaded);
}
Db_Seed_Result db_seed_item_types(DatabaseState& db, Db_Kind_Names types) {
  return db_seed_type_registry(db, types, "item_types", db.item_type_to_id, db.item_id_to_item_type,
                               db.item_types_loaded);
}
Db_Seed_Result db_seed_task_types(DatabaseState& db, Db_Kind_Names types) {
  return db_seed_type_registry(db, types, "task_types", db.task_type_to_id, db.task_id_to_task_type,
                               db.task_types_loaded);
}

// The empty name returns early, so code 0 and codes outside the family end in 0 without a search.
s64 db_type_id_lookup(const Db_Kind_Name_To_Id& type_to_id, std::string_view name) {
  if (name.empty()) return 0;
  auto it = type_to_id.find(std::string(name));
  return it == type_to_id.end() ? 0 : it->second;
}

Db_Kind db_type_from_id_lookup(const Db_Kind_Id_To_Kind& id_to_type, s64 id) {
  auto it = id_to_type.find(id);
  return it == id_to_type.end() ? DB_KIND_EMPTY : it->second;
}

std::string_view db_block_type_name(Db_Kind t) { return kind_name(BLOCK_KINDS, t); }
std::string_view db_entity_type_name(Db_Kind t) { return kind_name(ENTITY_KINDS, t); }
std::string_view db_item_type_name(Db_Kind t) { return kind_name(ITEM_KINDS, t); }
std::string_view db_task_type_name(Db_Kind t) { return kind_name(TASK_KINDS, t); }

// The name comes from the compiled array, not from the list given to the seeding. After seeding
// with another list, a kind has an id here only if its compiled name was in that list.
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
