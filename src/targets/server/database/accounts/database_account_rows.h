#pragma once
// The account row reader: one row of the accounts read (binary cells, the timetable as text)
// into an Account, and the cell readers the camera read shares. Nothing here touches a
// connection. State: any thread; the texts live in the calling thread's temporary storage.
#include <libpq-fe.h>

#include "generated/records.h"

// Column numbers of the accounts read, found by name (-1 for a column the result lacks).
struct Db_Account_Columns {
  s32 id, username, password, colour, firstname, lastname, email, created, camera_x, camera_y, camera_position_set,
      starting_bundle_issued, timetable_text;
  explicit Db_Account_Columns(const PGresult* r);
};

// The row as an account. A missing or unusable stored timetable reads as the default with
// timetable_needs_repair set, and logs a content warning.
Account db_account_from_row(const PGresult* r, s32 row, const Db_Account_Columns& c);

// A binary float4 cell; a NULL, a missing column or a cell of another width reads as 0.
f32 db_f32_cell(const PGresult* r, s32 row, s32 col);
// A binary bool cell; NULL and a missing column read as false.
bool db_bool_cell(const PGresult* r, s32 row, s32 col);
