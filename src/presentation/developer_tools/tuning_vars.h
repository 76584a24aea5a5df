#pragma once
// Tuning variables: records registered as folders by their descriptors, read from and written to
// the variables file "data/variables.vars".
// State: main thread only.

// Reads the variables file into the registered folders; every outcome is a log line.
void load_vars_file();
// Replaces the variables file with the registered folders' values; whether the write succeeded.
bool write_vars_file();
