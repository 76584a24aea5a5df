#pragma once
// Storage settings of the tables whose rows the frame flush rewrites over and over. They are not
// part of the versioned schema: they change no column, so the start-up applies them to every
// database it migrates, old or new. State: main thread only, on a synchronous connection.
#include <array>
#include <string>
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

// Every frame rewrites the same blocks, stacks, slots, creatures and tasks. With full pages an
// update must put the new row version on another page and add an entry to every index; with
// half of each page left free PostgreSQL keeps the new version on the same page (a heap-only
// update, no index work), which roughly doubles the rate of the writer's upserts.
constexpr s32 DB_REWRITTEN_TABLE_FILLFACTOR = 50;
constexpr std::array<std::string_view, 5> DB_REWRITTEN_TABLES = {"blocks", "entities", "item_stacks", "item_slots",
                                                                 "tasks"};

// Gives `table` the fill factor above unless it already has it. Returns the error text, empty on
// success.
std::string db_apply_rewritten_table_storage(DatabaseState& db, std::string_view table);
// The same for every table of DB_REWRITTEN_TABLES. A failure is logged as a warning and the
// rest still run: the server works without the setting, only slower.
void db_apply_rewritten_tables_storage(DatabaseState& db);
