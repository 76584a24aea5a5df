#pragma once
// An active peer that fell silent holds every node's ticks and the control node's placement back
// until the store lists it no longer, and the store decides that by the peer's lease expiry on
// its own clock. The membership is refreshed by the ownership reconcile of each lease renewal, so
// without more a dead peer's units would wait up to one renewal spacing past that expiry. This
// reads the silent peer's stored expiry once and brings this node's next renewal forward to that
// moment (plus a small margin); the renewal's reads of the store still judge who is live.
// State: main thread only.
#include "engine/base.h"

// The renewal comes this long after the peer's stored expiry.
constexpr f64 PEER_LEASE_WATCH_MARGIN_SECONDS = 0.05;
// A connected peer counts as silent after two missed heartbeats.
constexpr f64 PEER_LEASE_WATCH_SILENCE_SECONDS = 2.0;

// For every database-live peer that is not connected, stale, or silent, read its lease expiry
// from the store (synchronously) when none is pending for it, and set the next lease renewal no
// later than that expiry plus the margin. At most one read per peer per renewal spacing; a peer
// heard again or no longer database-live is forgotten. `now` is seconds since start-up.
void server_watch_silent_peer_leases(f64 now);

// Forgets every watched peer (lease acquisition, tests).
void reset_server_peer_lease_watch();
