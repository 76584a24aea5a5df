#pragma once
// The resident checkpoint: a fresh saved run state for every creature this node simulates, so
// the store can carry them across a drain of their units. All or nothing: when any creature
// cannot be saved, none changes. State: main thread only (between unit phases).

// True when every creature was checkpointed (also with no units): each taken creature holds its
// current run state, its revision one higher and is marked for the next flush. False changes
// nothing. Takes creatures of authoritative, ready units that are neither destroyed nor frozen
// and that persist.
bool checkpoint_resident_entity_execution_states();
