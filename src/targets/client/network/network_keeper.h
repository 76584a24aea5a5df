#pragma once
// The connection kept serviced through the long stretches of a frame that touch no network
// (drawing and presenting, seconds a frame on a software rasteriser): the main thread lends the
// client's transport host to a thread of its own, which sends, receives and acknowledges on it
// every few milliseconds, and takes it back before it touches the network again. What arrives
// meanwhile stays queued in the transport; the main thread's pump hands it to the game as before.
// State: lending and taking back are the main thread's. The host is touched by one thread at a
// time: the keeper only while it is lent, under the keeper's lock.
#include "engine/base.h"

constexpr u32 NETWORK_KEEPER_INTERVAL_MS = 2;

// Lends client_session.client_host (whatever it is then) to the keeper; the thread starts on
// the first lending. The main thread must not touch the session's hosts or peers until
// network_keeper_take_back.
void network_keeper_lend();
// Takes the host back; returns once the keeper has let go of it.
void network_keeper_take_back();
// Ends the keeper's thread (the network's shutdown); a later lending starts a new one.
void network_keeper_stop();
