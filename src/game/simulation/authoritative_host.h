#pragma once
// The authoritative host's journal and the commit step that folds every unit journal into it
// and hands the batch to the replication and persistence consumers.
// State: main thread only.
#include "engine/base.h"

struct AuthoritativeHost;

// On first use the host journal adopts the calling context's allocator.
void ensure_authoritative_host();
// Folds the unit journals (storage order) into the host journal, hands it on, empties it;
// returns how many changes were handed on.
s64 commit_authoritative_world_changes();
