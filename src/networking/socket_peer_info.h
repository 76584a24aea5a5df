#pragma once
// The facts of a transport peer that the traffic log lines print. The text views stay valid
// until the socket layer's next peer read on this thread. State: main thread only.
#include "networking/packet_diagnostics.h"

struct Socket_Peer;

Packet_Peer_Info packet_peer_info(const Socket_Peer* peer);
