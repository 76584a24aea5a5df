#pragma once
// Widgets the pre-flight stages share.
// State: main thread only (inside a Dear ImGui frame).

// A progress bar for work of unknown length: a segment sweeps across it once every 2 seconds of
// the process clock. As wide as the available width less the UI scale, of the default height.
void pre_flight_indeterminate_bar();
