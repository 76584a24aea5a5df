// Hosts, peer records, the event queue and the service loop of the socket layer.
// State: main thread only (the layer's process-wide host list and every host and peer).
#include <arpa/inet.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "engine/socket/socket_enet.h"

namespace {

// Gate for the whole layer: create_host_backend refuses to make a host until socket_initialize has
// set it, and socket_shutdown clears it again.
bool enet_initialized = false;
std::vector<Socket_Host*> enet_hosts;  // every live host, in creation order
u32 next_connection_id = 1;
u8 enet_ciphers = 0;  // what this processor seals with, found once at initialisation
// Peers refused by hosts with a cluster secret, by reason; kept over hosts' lifetimes for the
// process's metrics.
u64 cluster_auth_failures[static_cast<size_t>(Socket_Cluster_Auth_Failure::COUNT)] = {};

// Returns nullptr when the allocator has no memory instead of throwing, so each caller must test
// the result. T() value-initialises the object, so the member defaults in the header apply.
template <typename T>
T* allocator_new(const Allocator& allocator) {
  void* memory = allocator.alloc(sizeof(T), alignof(T));
  return memory ? new (memory) T() : nullptr;
}

// Must get the allocator the object came from. Null is ignored, which lets socket_enet_make_peer
// pass both of its pointers after a half-failed allocation.
template <typename T>
void allocator_delete(const Allocator& allocator, T* object) {
  if (!object) return;
  object->~T();
  allocator.free(object, sizeof(T));
}

void sleep_one_millisecond() {
  timespec request = {0, 1000000};
  nanosleep(&request, nullptr);
}

// The held packets and the session live inside the backend, so both are dealt with before it is
// freed; the wipe keeps session keys from lingering in memory handed back to the allocator. The
// ENet slot is not touched: its data pointer must already be cleared, or a later event would reach
// a freed record.
void free_peer_record(Socket_Host* host, Socket_Peer* peer) {
  ENet_Host_Backend* hb = host->backend;
  ENet_Peer_Backend* pb = peer->backend;
  if (pb) {
    socket_enet_release_held(peer);
    socket_session_wipe(&pb->session);
    allocator_delete(hb->allocator, pb);
  }
  allocator_delete(hb->allocator, peer);
}

// Frees the records the caller is done with; the rest keep their slots in `peers`.
void reclaim_peers(Socket_Host* host) {
  auto& peers = host->peers;
  // The last record moves into the gap, so i does not advance after a removal: the moved record
  // has yet to be looked at. With [A, B, C] and A reclaimable, C goes to position 0, gets index 0,
  // and is tested next. Pointers to other records stay valid, but their order and index may
  // change.
  for (s64 i = 0; i < static_cast<s64>(peers.size());) {
    Socket_Peer* peer = peers[i];
    if (!peer->backend->reclaimable) {
      ++i;
      continue;
    }
    peers[i] = peers.back();
    peers[i]->backend->index = i;
    peers.pop_back();
    free_peer_record(host, peer);
  }
}

// Every failure leaves its reason in errno (see socket.h).
ENet_Host_Backend* create_host_backend(s64 peer_count, s64 channel_count) {
  // The upper bound on peers leaves room for the spare slots make_host adds, as the sum may not
  // pass ENet's own maximum.
  if (!enet_initialized || channel_count < 1 || channel_count > SOCKET_MAX_CHANNELS || peer_count <= 0 ||
      peer_count > SOCKET_HOST_MAX_PEERS) {
    errno = EINVAL;
    return nullptr;
  }
  Allocator allocator = current_allocator();
  auto* backend = allocator_new<ENet_Host_Backend>(allocator);
  if (!backend) {
    errno = ENOMEM;
    return nullptr;
  }
  // Kept with the host so that later allocations and frees use the same allocator, whatever
  // current_allocator returns by then.
  backend->allocator = allocator;
  backend->peer_limit = peer_count;
  backend->channel_count = channel_count;
  backend->ciphers = enet_ciphers;
  return backend;
}

// ENet's hooks receive only the ENetHost, so our host is found by searching the live ones. Null
// when the ENet host belongs to no listed host.
Socket_Host* host_of(const ENetHost* enet) {
  for (Socket_Host* host : enet_hosts) {
    if (host->backend && host->backend->enet == enet) return host;
  }
  return nullptr;
}

// A connection still in ENet's handshake or in our key exchange.
bool unauthenticated(const ENetPeer& enet) {
  switch (enet.state) {
    case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
    case ENET_PEER_STATE_CONNECTION_PENDING:
    case ENET_PEER_STATE_CONNECTION_SUCCEEDED: return true;
    // ENet is finished here but our exchange may not be. A slot without a matching record counts
    // as unfinished too, which covers the time before handle_transport_connect has made one.
    case ENET_PEER_STATE_CONNECTED: {
      const auto* peer = static_cast<const Socket_Peer*>(enet.data);
      return !peer || !peer->backend || peer->backend->enet != &enet || peer->backend->exchange != ENet_Exchange::DONE;
    }
    default: return false;
  }
}

// Compares the address without the port, so all players behind one shared address count together.
// The scan covers every slot, which is why it runs only for connection requests.
s64 unauthenticated_peers_from(const ENetHost* enet, enet_uint32 address) {
  s64 count = 0;
  for (size_t i = 0; i < enet->peerCount; i++) {
    const ENetPeer& peer = enet->peers[i];
    count += peer.address.host == address && unauthenticated(peer);
  }
  return count;
}

// ENet's hook for every received datagram, before ENet looks at it: a connection request from
// an address that already has its share of unfinished connections is dropped here, so it never
// takes a slot. Returns 1 for a dropped datagram, 0 to let ENet handle it.
int ENET_CALLBACK refuse_crowded_address(ENetHost* enet, ENetEvent*) {
  if (!socket_enet_is_connection_request(enet->receivedData, enet->receivedDataLength)) return 0;
  enet_uint32 address = enet->receivedAddress.host;
  s64 pending = unauthenticated_peers_from(enet, address);
  // The request itself is not in the count yet: with 7 pending it passes and becomes the eighth,
  // with 8 pending it is dropped.
  if (pending < ENET_UNAUTHENTICATED_PEERS_PER_ADDRESS) return 0;
  Socket_Host* host = host_of(enet);
  // The datagram is dropped either way; the host record is needed only for the rate-limited log
  // line.
  if (!host) return 1;
  u64 suppressed = 0;
  if (socket_enet_refusal_should_log(host->backend, enet_time_get(), &suppressed)) {
    char text[64] = {};
    ENetAddress from = enet->receivedAddress;
    enet_address_get_host_ip(&from, text, sizeof text);
    log_warning(Log_Subsystem::NETWORK,
                "ENet refused a connection from % because % connections from that address have not finished their "
                "key exchange (limit %); % similar refusals not logged.",
                text, pending, ENET_UNAUTHENTICATED_PEERS_PER_ADDRESS, suppressed);
  }
  return 1;
}

// One filter for every host in the process; null lets everything through. Relaxed order is enough
// for the pointer itself, but it publishes nothing else: data the filter reads needs its own
// synchronisation.
std::atomic<Socket_Receive_Filter> receive_filter{nullptr};

// The filter returns true to keep a datagram, hence the negation. It is given the address in
// network byte order, as ENet stores it.
bool filtered_out(const ENetHost* enet) {
  Socket_Receive_Filter filter = receive_filter.load(std::memory_order_relaxed);
  return filter && !filter(enet->receivedAddress.host);
}

// Returning 1 tells ENet the datagram has been dealt with, so it is not parsed; 0 lets it through.
// Hosts that do not listen need no limit on requests per address.
int ENET_CALLBACK intercept_datagram(ENetHost* enet, ENetEvent*) { return filtered_out(enet) ? 1 : 0; }

// The filter goes first, so a datagram it rejects costs neither the slot scan nor a refusal line.
int ENET_CALLBACK intercept_listening_datagram(ENetHost* enet, ENetEvent* event) {
  return filtered_out(enet) ? 1 : refuse_crowded_address(enet, event);
}

// Takes ownership of the backend: on failure it is freed here and errno holds the reason, so
// callers simply return the result. A null address makes a host that is not bound to a chosen
// port. A 256-lane host gets 255 ENet channels.
Socket_Host* make_host(ENet_Host_Backend* backend, const ENetAddress* address, bool listening) {
  size_t enet_channels = static_cast<size_t>(std::min(backend->channel_count, ENET_MAX_CHANNELS));
  // A limit of 32 gives 40 slots, so the 33rd connection still completes ENet's handshake and can
  // be told no in handle_transport_connect. The two zeros leave bandwidth unlimited.
  backend->enet = enet_host_create(address, static_cast<size_t>(backend->peer_limit + ENET_SPARE_PEER_SLOTS),
                                   enet_channels, 0, 0);
  if (!backend->enet) {
    // Saved first because the cleanup may itself change errno.
    int reason = errno;  // the socket or bind failure
    allocator_delete(backend->allocator, backend);
    errno = reason;
    return nullptr;
  }
  backend->listening = listening;
  backend->enet->maximumPacketSize = ENET_MAXIMUM_PACKET_BYTES;
  backend->enet->maximumWaitingData = ENET_MAXIMUM_WAITING_BYTES;
  backend->enet->intercept = listening ? intercept_listening_datagram : intercept_datagram;
  auto* host = allocator_new<Socket_Host>(backend->allocator);
  if (!host) {
    enet_host_destroy(backend->enet);
    allocator_delete(backend->allocator, backend);
    errno = ENOMEM;
    return nullptr;
  }
  host->backend = backend;
  // From here on host_of and socket_shutdown can find the host.
  enet_hosts.push_back(host);
  return host;
}

// ENet reuses its slots, so a slot's data names our record only while that connection lives:
// it is set when the record is made and cleared whenever the record lets go of the slot. While
// the connection is up the record must also carry the slot's connect id (ENet has already
// cleared it when it reports a disconnect).
Socket_Peer* peer_of(Socket_Host* host, ENetPeer* enet, bool check_connect_id = true) {
  auto* peer = static_cast<Socket_Peer*>(enet->data);
  if (!peer || peer->host != host || !peer->backend || peer->backend->enet != enet) return nullptr;
  if (check_connect_id && peer->backend->enet_connect_id != enet->connectID) return nullptr;
  return peer;
}

// Ended connections waiting to be reclaimed do not count against the limit; those still connecting
// or closing do.
s64 active_peer_count(const Socket_Host* host) {
  s64 count = 0;
  for (const Socket_Peer* p : host->peers) count += p->state != Socket_Peer_State::DISCONNECTED;
  return count;
}

void handle_transport_connect(Socket_Host* host, ENetPeer* enet) {
  ENet_Host_Backend* hb = host->backend;
  // Null is the normal result for an incoming connection, whose record is made further down. Only
  // socket_host_connect creates a record before the transport is up.
  Socket_Peer* peer = peer_of(host, enet);
  if (peer) {  // our outgoing connection is up: start the key exchange
    // Recorded again because the far side's id is known only once it has answered;
    // socket_enet_make_peer ran before that.
    peer->backend->outgoing_peer_id = enet->outgoingPeerID;
    socket_enet_start_exchange(peer);
    return;
  }
  if (!hb->listening) {  // an ENet slot we no longer track (closed while connecting)
    // A reset frees the slot at once and sends nothing to the far side.
    enet_peer_reset(enet);
    return;
  }
  if (active_peer_count(host) >= hb->peer_limit) {
    u64 suppressed = 0;
    if (socket_enet_refusal_should_log(hb, enet_time_get(), &suppressed)) {
      log_warning(Log_Subsystem::NETWORK,
                  "ENet rejected incoming connection=% because the host peer limit % was reached; % similar refusals "
                  "not logged.",
                  enet->connectID, hb->peer_limit, suppressed);
    }
    enet_peer_disconnect_now(enet, 0);
    return;
  }
  peer = socket_enet_make_peer(host, enet, hb->channel_count, /*outgoing=*/false);
  if (!peer) {
    log_warning(Log_Subsystem::NETWORK, "ENet rejected incoming connection=% configured=% accept_result=%.",
                enet->connectID, false, "allocation failed");
    enet_peer_disconnect_now(enet, 0);
    return;
  }
  socket_enet_start_exchange(peer);
}

// The ENet connection is gone: closed by the far side, timed out, or refused.
void handle_transport_disconnect(Socket_Host* host, ENetPeer* enet, u32 data) {
  Socket_Peer* peer = peer_of(host, enet, /*check_connect_id=*/false);
  // Cleared even when no record matches, so the slot's next connection cannot be taken for an old
  // one.
  enet->data = nullptr;
  if (!peer) return;
  ENet_Peer_Backend* pb = peer->backend;
  pb->enet = nullptr;
  // Reports the stored disconnect_data, not the value ENet delivered, and skips the log line
  // below, which is for endings we did not start.
  if (peer->state == Socket_Peer_State::DISCONNECTING) {  // our graceful close completed
    socket_enet_finish_peer(peer, pb->disconnect_data);
    return;
  }
  // Set only after a CLOSE message opened under the session keys. ENet's own disconnect is not
  // authenticated, so without that message the ending is logged as a problem.
  bool by_peer = pb->closed_by_peer;
  std::string debug = socket_disconnect_debug_string(data);
  std::string_view description = by_peer ? "closed by the far side" : "timed out or reset by the far side";
  std::string_view state = by_peer ? "ClosedByPeer" : "ProblemDetectedLocally";
  u32 reason = by_peer ? ENET_DISCONNECT_REASON : 0;
  log_message(by_peer ? 0 : Log_Flags::WARNING, Log_Subsystem::NETWORK,
              "ENet connection ended t=% connection=% state=% reason=% endpoint=%:% debug='%' description='%'.",
              seconds_since_init(), pb->connection_id, state, reason, socket_peer_ip(peer), socket_peer_port(peer),
              debug, description);
  socket_enet_finish_peer(peer, data);
}

// Closes connections whose key exchange has run too long. Finishing a peer only marks its record
// and changes the event queue, never host->peers, so the loop may go on; the record itself is
// freed later by reclaim_peers.
void handle_key_exchange_deadlines(Socket_Host* host) {
  u32 now = enet_time_get();
  for (Socket_Peer* peer : host->peers) {
    ENet_Peer_Backend* pb = peer->backend;
    // While waiting for the transport exchange_started_ms is not set yet, and ENet's own timeouts
    // apply.
    if (!pb->enet || pb->exchange == ENet_Exchange::DONE || pb->exchange == ENet_Exchange::WAITING_FOR_TRANSPORT) continue;
    // Unsigned subtraction stays right when the millisecond clock wraps: started at 4294967291 and
    // now 5 gives 10. With the default of 5000 a peer is kept at 4999 ms and closed at 5000.
    if (now - pb->exchange_started_ms < host->backend->key_exchange_timeout_ms) continue;
    u64 suppressed = 0;
    if (host->backend->node_keys) {
      socket_enet_count_cluster_auth_failure(Socket_Cluster_Auth_Failure::TIMEOUT);
      if (socket_enet_refusal_should_log(host->backend, now, &suppressed)) {
        log_warning(Log_Subsystem::NETWORK, "node.auth failed peer=(%:%) reason=%.", socket_peer_ip(peer),
                    socket_peer_port(peer), socket_cluster_auth_failure_name(Socket_Cluster_Auth_Failure::TIMEOUT));
      }
    } else if (socket_enet_refusal_should_log(host->backend, now, &suppressed)) {
      log_warning(Log_Subsystem::NETWORK,
                  "ENet connection=% did not finish its key exchange within % ms; % similar refusals not logged.",
                  pb->connection_id, host->backend->key_exchange_timeout_ms, suppressed);
    }
    // Taken before the detach, which clears pb->enet. ENet raises no event for
    // enet_peer_disconnect_now, so socket_enet_finish_peer must do the reporting.
    ENetPeer* enet = pb->enet;
    socket_enet_detach(peer);
    enet_peer_disconnect_now(enet, 0);
    socket_enet_finish_peer(peer, 0);
  }
}

// Runs ENet until one event of ours is queued or ENet has nothing more. Returns false when ENet
// reports a failure.
bool pump(Socket_Host* host) {
  ENet_Host_Backend* hb = host->backend;
  // Runs first because it may queue a DISCONNECT, in which case the loop below is skipped and that
  // event is delivered before ENet is serviced again.
  handle_key_exchange_deadlines(host);
  // One ENet event need not yield one of ours: a hello, for example, is consumed inside the
  // exchange, and the loop goes on to the next.
  while (hb->events.empty()) {
    ENetEvent event;
    // A timeout of 0 never blocks; the waiting is done in socket_host_service.
    int result = enet_host_service(hb->enet, &event, 0);
    if (result < 0) {
      socket_record_service_failure(host);
      if (socket_failure_should_log(host->stats.service_failures)) {
        log_warning(Log_Subsystem::NETWORK, "ENet receive failed host=% result=% failures=%.", static_cast<void*>(host),
                    result, host->stats.service_failures);
      }
      return false;
    }
    if (result == 0) break;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT: handle_transport_connect(host, event.peer); break;
      case ENET_EVENT_TYPE_DISCONNECT: handle_transport_disconnect(host, event.peer, event.data); break;
      case ENET_EVENT_TYPE_RECEIVE: {
        Socket_Peer* peer = peer_of(host, event.peer);
        if (!peer) {
          log_warning(Log_Subsystem::NETWORK, "ENet dropped a message for unknown connection=% bytes=%.",
                      event.peer->connectID, event.packet->dataLength);
          enet_packet_destroy(event.packet);
          break;
        }
        // The packet passes to the exchange code, which either keeps it in a queued event or
        // destroys it, so it must not be touched after this call.
        socket_enet_handle_receive(host, peer, event.packet, event.channelID);
        break;
      }
      case ENET_EVENT_TYPE_NONE: break;
    }
  }
  return true;
}

// Hands the oldest event to the caller together with its packet: the queue entry goes without
// socket_packet_destroy, so releasing the packet is now the caller's task.
bool pop_event(Socket_Host* host, Socket_Event* event) {
  auto& events = host->backend->events;
  if (events.empty()) return false;
  ENet_Queued_Event q = events.front();
  events.pop_front();
  event->type = q.type;
  event->peer = q.peer;
  event->channel_id = q.channel_id;
  event->data = q.data;
  event->packet = q.packet;
  // The caller now knows the connection ended; the record goes at the next service call.
  if (q.type == Socket_Event_Type::DISCONNECT) q.peer->backend->reclaimable = true;
  return true;
}

}  // namespace

ENet_Peer_Backend* enet_peer_backend(const Socket_Peer* peer) { return peer ? peer->backend : nullptr; }
ENet_Host_Backend* enet_host_backend(const Socket_Host* host) { return host ? host->backend : nullptr; }

// Safe to repeat: once initialised it returns true at once. After a failure the flag stays false
// and the call can be tried again.
bool socket_initialize() {
  if (enet_initialized) return true;
  // sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) {
    log_error(Log_Subsystem::NETWORK, "ENet initialization failed: %.", "libsodium could not start");
    return false;
  }
  int result = enet_initialize();
  if (result != 0) {
    log_error(Log_Subsystem::NETWORK, "ENet initialization failed: %.", tprint("enet_initialize returned %", result));
    return false;
  }
  enet_initialized = true;
  enet_ciphers = socket_ciphers_available();
  log_verbose(Log_Subsystem::NETWORK, "ENet connections seal with % when both ends have it, else with %.",
              socket_cipher_name(socket_cipher_choose(enet_ciphers, enet_ciphers)),
              socket_cipher_name(SOCKET_CIPHER_CHACHA20_POLY1305));
  return true;
}

// Hosts are destroyed before ENet is shut down because destroying one still calls ENet. Each
// destroy removes its host from the list, which is what ends the loop. The cluster failure
// counters are not reset.
void socket_shutdown() {
  if (!enet_initialized) return;
  while (!enet_hosts.empty()) socket_host_destroy(enet_hosts.back());
  enet_hosts = {};
  enet_deinitialize();
  enet_initialized = false;
}

Socket_Host* socket_host_create_server(u16 port, s64 peer_count, s64 channel_count, u32, u32) {
  if (port == 0) {
    errno = EINVAL;
    return nullptr;
  }
  ENet_Host_Backend* backend = create_host_backend(peer_count, channel_count);
  if (!backend) return nullptr;
  ENetAddress address = {};
  address.host = ENET_HOST_ANY;
  address.port = port;
  return make_host(backend, &address, true);
}

Socket_Host* socket_host_create_server_at(std::string_view host, u16 port, s64 peer_count, s64 channel_count) {
  // A literal only: a name could resolve to another address than the one the caller advertises.
  in_addr literal = {};
  if (port == 0 || host.empty() || host.size() >= INET_ADDRSTRLEN ||
      inet_pton(AF_INET, std::string(host).c_str(), &literal) != 1) {
    errno = EINVAL;
    return nullptr;
  }
  ENet_Host_Backend* backend = create_host_backend(peer_count, channel_count);
  if (!backend) return nullptr;
  ENetAddress address = {};
  // Already in network byte order, as ENet expects, so it is not swapped.
  address.host = literal.s_addr;
  address.port = port;
  return make_host(backend, &address, true);
}

Socket_Host* socket_host_create_client(s64 peer_count, s64 channel_count, u32, u32) {
  ENet_Host_Backend* backend = create_host_backend(peer_count, channel_count);
  if (!backend) return nullptr;
  return make_host(backend, nullptr, false);
}

// Binds to one local address; port 0 leaves the choice of port to the system.
Socket_Host* socket_host_create_client_at(std::string_view local_host, s64 peer_count, s64 channel_count) {
  ENetAddress local = {};
  if (!socket_enet_parse_address(local_host, 0, &local)) {
    errno = EINVAL;
    return nullptr;
  }
  ENet_Host_Backend* backend = create_host_backend(peer_count, channel_count);
  if (!backend) return nullptr;
  return make_host(backend, &local, false);
}

// Closes everything without reporting it: connected peers get a disconnect datagram, but the
// caller receives no DISCONNECT events, and every Socket_Peer pointer of this host is invalid
// afterwards. Peer records go before the backend because freeing them uses its allocator.
void socket_host_destroy(Socket_Host* host) {
  if (!host || !host->backend) return;
  auto it = std::find(enet_hosts.begin(), enet_hosts.end(), host);
  if (it != enet_hosts.end()) enet_hosts.erase(it);
  ENet_Host_Backend* hb = host->backend;
  for (Socket_Peer* peer : host->peers) {
    if (ENetPeer* enet = peer->backend->enet) {
      // The slot pointer is held in a local because detaching clears the record's copy.
      socket_enet_detach(peer);
      enet_peer_disconnect_now(enet, 0);
    }
  }
  // Received messages the caller never took are still owned by the queue.
  for (ENet_Queued_Event& e : hb->events) socket_packet_destroy(&e.packet);
  enet_host_destroy(hb->enet);
  for (Socket_Peer* peer : host->peers) free_peer_record(host, peer);
  host->peers = {};
  // Copied out because the original lives in hb, which is freed before the host.
  Allocator allocator = hb->allocator;
  // The identity includes the secret key; sodium_memzero is used because a plain memset before a
  // free may be optimised away.
  sodium_memzero(&hb->identity, sizeof hb->identity);
  if (hb->node_keys) sodium_free(hb->node_keys);  // zeroes before it frees
  allocator_delete(allocator, hb);
  allocator_delete(allocator, host);
}

// Makes the record for a slot and links the two. On failure it returns nullptr and leaves the slot
// alone, so the caller must disconnect or reset it.
Socket_Peer* socket_enet_make_peer(Socket_Host* host, ENetPeer* enet, s64 channel_count, bool outgoing) {
  const Allocator& allocator = host->backend->allocator;
  auto* peer = allocator_new<Socket_Peer>(allocator);
  auto* pb = allocator_new<ENet_Peer_Backend>(allocator);
  if (!peer || !pb) {
    allocator_delete(allocator, peer);
    allocator_delete(allocator, pb);
    return nullptr;
  }
  pb->enet = enet;
  pb->enet_connect_id = enet->connectID;
  // The 0 keeps ENet's default for the timeout limit; only the minimum and maximum are replaced. A
  // minimum of 0 on the host leaves all of ENet's timeouts as they are.
  if (host->backend->peer_timeout_minimum_ms > 0)
    enet_peer_timeout(enet, 0, host->backend->peer_timeout_minimum_ms, host->backend->peer_timeout_maximum_ms);
  pb->connection_id = next_connection_id++;
  // Skips 0 when the counter wraps, so no connection carries the value of an unset id.
  if (next_connection_id == 0) next_connection_id = 1;
  pb->outgoing_peer_id = enet->outgoingPeerID;
  pb->incoming_peer_id = enet->incomingPeerID;
  pb->remote_address = enet->address;
  pb->channel_count = channel_count;
  pb->outgoing = outgoing;
  // The position push_back is about to fill; reclaim_peers corrects it when the record moves.
  pb->index = static_cast<s64>(host->peers.size());
  peer->backend = pb;
  peer->host = host;
  peer->state = Socket_Peer_State::CONNECTING;
  enet->data = peer;
  host->peers.push_back(peer);
  return peer;
}

// Cuts the link in both directions without closing the ENet connection; a caller that wants it
// closed must save the slot pointer first. The slot is cleared only if it still names this peer,
// since it may serve another by now. Calling it twice does no harm.
void socket_enet_detach(Socket_Peer* peer) {
  ENet_Peer_Backend* pb = peer->backend;
  if (pb->enet && pb->enet->data == peer) pb->enet->data = nullptr;
  pb->enet = nullptr;
}

void socket_enet_queue_event(Socket_Host* host, Socket_Event_Type type, Socket_Peer* peer, u32 data) {
  ENet_Queued_Event e;
  e.type = type;
  e.peer = peer;
  e.data = data;
  host->backend->events.push_back(e);
}

// Needed before a record is freed without a DISCONNECT: an event left in the queue would point to
// freed memory. Packets of dropped events are destroyed here, as nobody else will take them.
void socket_enet_drop_queued_events(Socket_Host* host, Socket_Peer* peer) {
  auto& events = host->backend->events;
  for (auto it = events.begin(); it != events.end();) {
    if (it->peer != peer) {
      ++it;
      continue;
    }
    socket_packet_destroy(&it->packet);
    it = events.erase(it);
  }
}

// The single end point for a connection, whatever ended it; disconnect_queued makes a second call
// do nothing, so the caller sees one DISCONNECT at most. Messages already queued for a known peer
// stay ahead of that event and are still delivered.
void socket_enet_finish_peer(Socket_Peer* peer, u32 data) {
  ENet_Peer_Backend* pb = peer->backend;
  if (pb->disconnect_queued) return;
  pb->disconnect_queued = true;
  peer->state = Socket_Peer_State::DISCONNECTED;
  socket_session_wipe(&pb->session);
  socket_enet_release_held(peer);
  // A peer the caller never heard of (an incoming connection that did not finish its key
  // exchange) goes without an event.
  if (!pb->outgoing && !pb->connect_queued) {
    socket_enet_drop_queued_events(peer->host, peer);
    pb->reclaimable = true;
    return;
  }
  socket_record_disconnect(peer);
  socket_enet_queue_event(peer->host, Socket_Event_Type::DISCONNECT, peer, data);
}

// Once a peer is announced its held messages belong to the event queue and the list is emptied, so
// nothing is destroyed twice.
void socket_enet_release_held(Socket_Peer* peer) {
  for (ENet_Queued_Event& e : peer->backend->held) socket_packet_destroy(&e.packet);
  peer->backend->held.clear();
}

void socket_enet_count_cluster_auth_failure(Socket_Cluster_Auth_Failure reason) {
  if (reason < Socket_Cluster_Auth_Failure::COUNT) ++cluster_auth_failures[static_cast<size_t>(reason)];
}

std::string_view socket_cluster_auth_failure_name(Socket_Cluster_Auth_Failure reason) {
  switch (reason) {
    case Socket_Cluster_Auth_Failure::MISSING_PROOF: return "missing_proof";
    case Socket_Cluster_Auth_Failure::BAD_PROOF: return "bad_proof";
    case Socket_Cluster_Auth_Failure::TIMEOUT: return "timeout";
    case Socket_Cluster_Auth_Failure::COUNT: break;
  }
  return "unknown";
}

u64 socket_cluster_auth_failures(Socket_Cluster_Auth_Failure reason) {
  return reason < Socket_Cluster_Auth_Failure::COUNT ? cluster_auth_failures[static_cast<size_t>(reason)] : 0;
}

// A non-null node_keys switches the host to the node exchange. It is tested for each message, so
// set the secret before any connection starts, or one in progress would change protocol midway. On
// false from a first call the host stays on the plain exchange, so the result must be checked. A
// repeated call derives new keys into the same memory.
bool socket_host_set_cluster_secret(Socket_Host* host, const u8* secret, s64 size) {
  ENet_Host_Backend* hb = enet_host_backend(host);
  if (!hb || !secret || size < SOCKET_CLUSTER_SECRET_MIN_BYTES) return false;
  if (!hb->node_keys) {
    hb->node_keys = static_cast<Socket_Node_Keys*>(sodium_malloc(sizeof(Socket_Node_Keys)));
    if (!hb->node_keys) return false;
  }
  socket_node_keys_derive(secret, size, hb->node_keys);
  return true;
}

// Applies to peers made after the call. A maximum below the minimum is raised to it: 5000 and 3000
// become 5000 and 5000.
void socket_host_set_peer_timeout_ms(Socket_Host* host, u32 minimum_ms, u32 maximum_ms) {
  if (ENet_Host_Backend* hb = enet_host_backend(host)) {
    hb->peer_timeout_minimum_ms = minimum_ms;
    hb->peer_timeout_maximum_ms = std::max(minimum_ms, maximum_ms);
  }
}

// Read at each check, so it also affects exchanges already running; 0 ends them at the next
// service call.
void socket_host_set_key_exchange_timeout_ms(Socket_Host* host, u32 timeout_ms) {
  if (ENet_Host_Backend* hb = enet_host_backend(host)) hb->key_exchange_timeout_ms = timeout_ms;
}

// Returns at once with a peer that is still connecting; the outcome arrives through
// socket_host_service as CONNECT or DISCONNECT. The channel count may not exceed the host's.
Socket_Peer* socket_host_connect(Socket_Host* host, const Socket_Address& address, s64 channel_count, u32) {
  ENet_Host_Backend* hb = enet_host_backend(host);
  if (!hb || channel_count <= 0 || address.host.empty() || address.port == 0 || channel_count > hb->channel_count) {
    return nullptr;
  }
  ENetAddress resolved;
  if (!socket_enet_parse_address(address.host, address.port, &resolved)) {
    log_warning(Log_Subsystem::NETWORK, "ENet could not resolve connection endpoint %:%.", address.host, address.port);
    return nullptr;
  }
  size_t enet_channels = static_cast<size_t>(std::min(channel_count, ENET_MAX_CHANNELS));
  ENetPeer* enet = enet_host_connect(hb->enet, &resolved, enet_channels, 0);
  if (!enet) {
    log_warning(Log_Subsystem::NETWORK, "ENet could not create a connection to %:%.", address.host, address.port);
    return nullptr;
  }
  Socket_Peer* peer = socket_enet_make_peer(host, enet, channel_count, /*outgoing=*/true);
  if (!peer) {
    // Nothing has been reported to the caller yet, so the slot is simply given back.
    enet_peer_reset(enet);
    return nullptr;
  }
  peer->backend->enet_connect_id = enet->connectID;
  return peer;
}

// Returns 1 with an event, 0 when none came in time and -1 on failure. Call it until it returns 0
// to drain the queue, one event per call.
s32 socket_host_service(Socket_Host* host, Socket_Event* event, u32 timeout_ms) {
  if (!event) return -1;
  *event = Socket_Event{};
  ENet_Host_Backend* hb = enet_host_backend(host);
  if (!hb) return -1;
  // Done before anything is popped, so the peer named in a DISCONNECT stays readable until the
  // caller's next service call.
  reclaim_peers(host);
  for (u32 attempt = 0;; ++attempt) {
    if (pop_event(host, event)) return 1;
    if (!pump(host)) return -1;
    if (pop_event(host, event)) return 1;
    // The timeout counts sleeps of about 1 ms, not clock time, so the real wait can be longer. A
    // timeout of 0 pumps once without sleeping; 3 pumps up to four times with three sleeps
    // between.
    if (attempt >= timeout_ms) return 0;
    ++hb->service_sleeps;
    sleep_one_millisecond();
  }
}

bool socket_enet_refusal_should_log(ENet_Host_Backend* host, u32 now_ms, u64* suppressed) {
  // The flag tells a host that has never logged from one that logged at time 0. Refusals at 0,
  // 200, 700 and 1000 ms write lines at 0 and 1000, the second with 2 suppressed. When this
  // returns false *suppressed is not written.
  if (host->refusal_logged && now_ms - host->refusal_logged_ms < ENET_REFUSAL_LOG_INTERVAL_MS) {
    ++host->refusals_unlogged;
    return false;
  }
  *suppressed = host->refusals_unlogged;
  host->refusals_unlogged = 0;
  host->refusal_logged = true;
  host->refusal_logged_ms = now_ms;
  return true;
}

bool socket_enet_is_connection_request(const u8* data, size_t size) {
  if (!data || size < 2) return false;
  // The first two bytes are the peer id in network order, with flag and session bits on top. Bytes
  // 8F FF give 0x8FFF; without the top four bits that is 0xFFF, the id ENet uses when no peer is
  // assigned yet.
  u16 word = static_cast<u16>(data[0] << 8 | data[1]);
  u16 peer_id = word & static_cast<u16>(~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
  return peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID;
}

// Keeps acknowledgements and resends going while the caller cannot take events. It neither checks
// key exchange deadlines nor reclaims records, and exchanges do not advance, so it cannot replace
// socket_host_service.
bool socket_host_service_transport(Socket_Host* host) {
  ENet_Host_Backend* hb = enet_host_backend(host);
  if (!hb) return false;
  // Without an event to fill, ENet dispatches nothing: received messages, connections and
  // closes wait in its queues for socket_host_service.
  const int result = enet_host_service(hb->enet, nullptr, 0);
  if (result >= 0) return true;
  socket_record_service_failure(host);
  if (socket_failure_should_log(host->stats.service_failures)) {
    log_warning(Log_Subsystem::NETWORK, "ENet receive failed host=% result=% failures=%.", static_cast<void*>(host),
                result, host->stats.service_failures);
  }
  return false;
}

// Sends what is queued now instead of at the next service call; it receives nothing.
void socket_host_flush(Socket_Host* host) {
  if (ENet_Host_Backend* hb = enet_host_backend(host)) enet_host_flush(hb->enet);
}

// Takes effect for all hosts from their next datagram; nullptr removes the filter.
void socket_set_receive_filter(Socket_Receive_Filter filter) { receive_filter.store(filter, std::memory_order_relaxed); }
