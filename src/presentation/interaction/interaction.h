#pragma once
// The player's interaction with the world: the frame's input folded into the input state, the
// selection state machine and its commits, and the hover tooltip. It fills the shell's slots once,
// before the shell starts.
// State: main thread only.

void install_interaction();
