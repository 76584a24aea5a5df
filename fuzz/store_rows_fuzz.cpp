// libFuzzer target: arbitrary column values through the store's row readers, without a
// database: an account row (binary cells and the timetable text, in a result built in memory as
// the accounts read returns it) and a task row's kind and `data` text through the task
// injector and the applier that lays a row over a resident task. Input: a selector byte, then
// cells, each a length byte (255: NULL) and that many bytes. A reader must never crash or leak;
// an account keeps exactly the cells' texts and a timetable it calls usable; an applier that
// refuses a text leaves the task as it was.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "engine/json/json.h"
#include "engine/memory.h"
#include "game/domain/players.h"
#include "game/model/task_manager.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_persistence.h"
#include "targets/server/database/accounts/database_account_rows.h"
#include "targets/server/database/tasks/database_task_injectors.h"

// The simulation's state, whose id allocator the task reader records the ids it reads in: the
// tick that owns it is not built here.
GameSimulation game_simulation;

namespace {

// Cells from the input: a length byte (255 a NULL), then up to that many bytes.
struct Cells {
  const u8* data;
  size_t size;
  size_t at;
  // False for a NULL; the bytes otherwise (fewer when the input ends first).
  bool next(std::string* out) {
    out->clear();
    if (at >= size) return true;
    size_t length = data[at++];
    if (length == 255) return false;
    if (length > size - at) length = size - at;
    out->assign(reinterpret_cast<const char*>(data + at), length);
    at += length;
    return true;
  }
};

constexpr const char* ACCOUNT_COLUMNS[] = {
    "id",       "username", "password", "colour",              "firstname",              "lastname",      "email",
    "created",  "camera_x", "camera_y", "camera_position_set", "starting_bundle_issued", "timetable_text"};
constexpr s32 ACCOUNT_COLUMN_COUNT = s32(sizeof ACCOUNT_COLUMNS / sizeof ACCOUNT_COLUMNS[0]);

bool same_text(const String& text, const std::string& cell, bool null) {
  if (null || cell.empty()) return text.count == 0;
  return std::string_view(reinterpret_cast<const char*>(text.data), size_t(text.count)) == cell;
}

void read_account(Cells cells) {
  std::vector<PGresAttDesc> attributes(ACCOUNT_COLUMN_COUNT);
  for (s32 i = 0; i < ACCOUNT_COLUMN_COUNT; i++) {
    attributes[size_t(i)] = PGresAttDesc{const_cast<char*>(ACCOUNT_COLUMNS[i]), 0, 0, 1, 0, -1, -1};
  }
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  if (!result || !PQsetResultAttrs(result, ACCOUNT_COLUMN_COUNT, attributes.data())) std::abort();
  std::string values[ACCOUNT_COLUMN_COUNT];
  bool nulls[ACCOUNT_COLUMN_COUNT];
  for (s32 i = 0; i < ACCOUNT_COLUMN_COUNT; i++) {
    nulls[i] = !cells.next(&values[i]);
    if (!PQsetvalue(result, 0, i, nulls[i] ? nullptr : values[i].data(), nulls[i] ? -1 : s32(values[i].size()))) {
      std::abort();
    }
  }
  const Db_Account_Columns columns(result);
  const Account account = db_account_from_row(result, 0, columns);
  if (!same_text(account.username, values[1], nulls[1]) || !same_text(account.password, values[2], nulls[2]) ||
      !same_text(account.email, values[6], nulls[6])) {
    std::abort();
  }
  if (!account.timetable_needs_repair && !player_timetable_usable(account.timetable)) std::abort();
  PQclear(result);
}

const std::vector<const Type_Info*>& task_kinds() {
  static const std::vector<const Type_Info*> kinds = [] {
    std::vector<const Type_Info*> list;
#define QUORLS_FUZZ_TASK_KIND(Kind, name) list.push_back(type_of<Kind>());
    QUORLS_KINDS_TASK(QUORLS_FUZZ_TASK_KIND)
#undef QUORLS_FUZZ_TASK_KIND
    return list;
  }();
  return kinds;
}

// The kind's members as the store writes them, for comparing two tasks of one kind.
std::string stored_text(const Task* task) { return task_specialization_to_json(task); }

void read_task(u8 selector, Cells cells) {
  const Type_Info* kind = task_kinds()[selector % task_kinds().size()];
  std::string first, second;
  cells.next(&first);
  cells.next(&second);
  TaskManager manager;
  init_task_manager(&manager);
  constexpr u64 ID = 7;
  Task* task = db_inject_task(&manager, kind, ID, 1, 0, 2, TASK_STATE::QUEUED, vec2l{3, 4}, first);
  if (task) {
    if (task->task_type != kind || u64(task->id) != ID) std::abort();
    const std::string before = stored_text(task);
    if (!db_apply_task_to_existing(task, kind, 1, 0, 2, TASK_STATE::RUNNING, vec2l{3, 4}, second)) {
      if (stored_text(task) != before || task->state != TASK_STATE::QUEUED) std::abort();
    } else if (task->state != TASK_STATE::RUNNING) {
      std::abort();
    }
  }
  deinit_task_manager(&manager);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  Cells cells{data, size, 1};
  if (data[0] & 1) {
    read_task(u8(data[0] >> 1), cells);
  } else {
    read_account(cells);
  }
  reset_temporary_storage();
  return 0;
}
