#pragma once
// Creatures that left their simulation unit move on to the unit that now holds them: into
// another unit of this node in memory (journalled as updates), or, for a quorl whose walk
// stopped it at the unit's edge with a hand-off tile, through the cluster port into another
// node's unit. A creature that walked out of every unit of this node without such a mark is put
// back inside its own unit. A quorl whose target node cannot take it waits before asking the
// store again (SimulationUnit::handoff_waits).
// State: main thread only, after the unit workers have finished their tick.
#include <vector>

#include "game/simulation/simulation_ports.h"
#include "generated/records.h"

struct SimulationUnit;

// One call per unit: cows, quorls, pigs and carts in that order, slot by slot. A hitched cart
// moves only with its quorl. Whatever is skipped is looked at again on the next call.
void migrate_simulation_unit_entities(SimulationUnit* unit);

// A merge retires `from`: the store has already moved every creature of it, with its cart, cargo
// and active task, into `into`, so each live creature goes there whatever its position (the next
// ordinary crossing moves one that stands outside `into`); a destroyed record still waiting for
// its store delete, or a frozen one waiting for its hand-off activation, goes too, as it is and
// unjournalled. Whatever cannot move (its copy already in `into`, cargo not in a pool of this
// node) stays for the caller to see. Returns the ids that left `from`, carts taken along included.
std::vector<u64> drain_simulation_unit_entities(SimulationUnit* from, SimulationUnit* into);

// A split: the store moved every row of `from` to the quarter that holds its position, so a frozen
// record waiting for its hand-off activation (which restores the row only over a record its row's
// unit holds) goes, as it is and unjournalled, to the unit that now contains it.
void carry_frozen_entities_to_their_units(SimulationUnit* from);

// A failed merge's undo of the drain: the creatures `ids` go from `from` back to `into` whatever
// their position, each on its own (a towed cart goes back to the unit it was drained from), a
// quorl's task with it when `from` executes it. False when one of them is still in `from`.
bool return_drained_entities(SimulationUnit* from, SimulationUnit* into, const std::vector<u64>& ids);

// Every walk node of the tree that holds a hand-off mark forgets it and its leg, so the quorl
// plans again from where it now stands.
void reset_walk_handoff_marks(BehaviourNode* root);

// The unit's answer for a chunk when this node runs alone: its own smallest ready unit.
Entity_Handoff_Authority local_entity_handoff_authority(chunk_key key);
