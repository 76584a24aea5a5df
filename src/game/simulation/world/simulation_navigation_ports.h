#pragma once
// Lets path finding ask about simulation units: a unit's id, epoch and authority, the ready unit
// holding a chunk, and the unit whose job runs on the calling thread. Installed at start-up
// (main thread); the answers are read-only lookups that workers may make during the unit phase.
// The cluster's entries (this node's id and the liveness of summary owners) are left to the
// cluster code.
void install_simulation_unit_navigation_ports();
