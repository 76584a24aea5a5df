#pragma once
// The makers of the eight root-task kinds that world commands, sleep and the timetable's eating
// start: each fills its kind's record, gives it a new id and stores it as a QUEUED root. They
// neither check the world nor journal; the caller has checked its target and records the tree.
// State: main thread only (they add to task storage).
#include "game/simulation/tasks/task_repository.h"

// Each returns the stored task, or null when a guard fails (no id is taken then) or the task
// could not be stored (its id stays unused).
SowTask* create_authoritative_sow_task(const Player* player, vec2l tile, u64 wheat_id);
ReapTask* create_authoritative_reap_task(const Player* player, const Wheat* wheat);
GatherTask* create_authoritative_gather_task(const Player* player, const Bush* bush);
WoodCutTask* create_authoritative_woodcut_task(const Player* player, const Tree* tree);
MineOreTask* create_authoritative_mine_ore_task(const Player* player, const IronOre* ore);
// The location is the tile under the target, each axis floor(p * 0.03125) in single precision.
HuntTask* create_authoritative_hunt_task(const Player* player, const Entity* target);
// Null for item id 0.
EatTask* create_authoritative_eat_task(const Player* player, const Quorl* quorl, u64 food_item_id, vec2l location);
SleepTask* create_authoritative_sleep_task(const Player* player, const Quorl* quorl, const Bed* bed);
