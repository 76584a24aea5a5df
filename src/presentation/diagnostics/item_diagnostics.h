#pragma once
// The item-render diagnostics the world pass writes at VERY_VERBOSE, every 60th frame: the
// client item pool's storage summary and one line per drawn stack with its occluders.
// State: none; main thread only.
