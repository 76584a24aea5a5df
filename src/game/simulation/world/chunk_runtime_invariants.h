#pragma once
// The check, before every run of the unit jobs, that chunks, units, entities and item locators
// agree on who owns what. A disagreement is asserted; nothing is repaired.
// State: main thread only, before the unit jobs start.

void validate_chunk_runtime_invariants();
