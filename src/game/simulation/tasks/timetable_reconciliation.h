#pragma once
// Timetable reconciliation: every quorl of every player is brought in line with the activity
// that the player's timetable names for the current hour. A task of the previous activity is
// paused (work) or cancelled (eat, sleep); a free quorl is sent to a bed, given an eat task for
// its owner's food (bread, else berries), or put into the idle state of work or free time. A
// failed sleep or eat start waits PLAYER_TIMETABLE_RETRY_SECONDS of game time before the next
// try; a quorl that a meal filled waits for the next hour (the eat leaf sets the wait).
// State: main thread only (the timetable phase of the tick and the timetable command).
#include "engine/base.h"
#include "generated/records.h"

constexpr f64 PLAYER_TIMETABLE_RETRY_SECONDS = 300.0;

// The players in table order (id 0 skipped); the total number of quorls reconciled.
s64 reconcile_all_player_timetables(f64 game_seconds);
// 0 for a null player or an invalid timetable; otherwise the number of the player's quorls
// (live or frozen, in any unit), each live one brought in line in ascending id order.
s64 reconcile_player_timetable(Player* player, f64 game_seconds);
void quorl_timetable_apply_activity(Player* player, Quorl* quorl, QUORL_TIMETABLE_ACTIVITY desired,
                                    f64 game_seconds);
// Cancels the quorl's open eat and sleep tasks other than its current one.
void quorl_timetable_remove_stale_personal_tasks(Player* player, Quorl* quorl);
// Only for a quorl without a task whose state differs; journals the quorl.
void quorl_timetable_set_idle_state(Quorl* quorl, QUORL_STATE state);
void quorl_timetable_request_sleep(Quorl* quorl, f64 game_seconds);
void quorl_timetable_start_eating(Player* player, Quorl* quorl, f64 game_seconds);
// Whether the quorl may look for work now: true unless its known owner's valid timetable names
// another activity than WORK for the world clock's current hour.
bool quorl_timetable_allows_work(const Quorl* quorl);
// The game seconds a real step covers (0 for a step that is not positive).
f32 authoritative_game_delta(f64 real_seconds);
