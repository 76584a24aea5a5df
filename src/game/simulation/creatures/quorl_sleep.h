#pragma once
// Beds and the start of sleep: choosing the nearest free bed a quorl can reach, its in-memory
// claim (`sleeping_quorl_id`, never sent nor stored), and the sleep task assigned at once.
// A claim counts only while its quorl runs a SleepTask for that bed; any other claim is stale
// and is cleared when examined.
// State: quorl_start_sleep and find_available_sleep_bed run on the main thread (timetable
// phase); sleep_task_ensure_bed_claim runs on the worker of the quorl's unit. No locks: the
// claim is a plain field of the bed.
#include "generated/records.h"

// Chooses and claims a bed, creates the sleep task and assigns it to the quorl. False (no task,
// no claim left behind) when the quorl has a task or no known owner, no bed suits it, or the
// task could not be recorded or assigned.
bool quorl_start_sleep(Quorl* quorl);
// The nearest candidate bed by straight distance to its tile's corner, the smaller id on a tie;
// candidates belong to the owner, are finished, unclaimed, have a free side tile and a path to
// them inside their own unit.
Bed* find_available_sleep_bed(Quorl* quorl);
// The claim is held by a live quorl running its SleepTask for this bed; a stale one is cleared.
bool sleep_bed_claim_is_live(Bed* bed);
// One of the four side tiles of the bed is walkable (diagonals do not count).
bool sleep_bed_has_access_tile(const Bed* bed);
// The quorl holds the claim on its task's bed, taking it when free or stale.
bool sleep_task_ensure_bed_claim(SleepTask* task, Quorl* quorl);
