// Replicated resting orders and executed trades, filed into the client's copy of the exchange
// block they belong to. Main thread only; no locks.
#include "game/block/block_getters.h"
#include "game/domain/exchange_order_tables.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/replication.h"
#include "targets/client/replication/replication_reads.h"
#include "targets/client/stores/exchange_order_store.h"

namespace {

// The two sides of a book, one name per operation.
template <typename Kind>
struct Book_Side;
template <>
struct Book_Side<BidOrder> {
  static void add(Exchange* exchange, const BidOrder& order) { add_bid(exchange, order); }
  static BidOrder* find(Exchange* exchange, u64 id) { return get_bid_order(exchange, id); }
  static void remove(Exchange* exchange, u64 id) { remove_bid(exchange, id); }
};
template <>
struct Book_Side<AskOrder> {
  static void add(Exchange* exchange, const AskOrder& order) { add_ask(exchange, order); }
  static AskOrder* find(Exchange* exchange, u64 id) { return get_ask_order(exchange, id); }
  static void remove(Exchange* exchange, u64 id) { remove_ask(exchange, id); }
};

// The exchange tile and id that open every order body; none when it did not read whole or the
// client holds no live exchange there. Order records reach every logged-in player, so a client
// without the exchange expects them.
Exchange* read_order_exchange(Packet& packet) {
  vec2l tile{};
  u64 exchange_id = 0;
  read_replicated_tile(packet, &tile);
  packet_read(packet, &exchange_id);
  if (packet.failed) return nullptr;
  return unless_destroyed(get_exchange_from_chunk_raw(tile, exchange_id));
}

// A cut record is never filed: the failed flag is tested after the whole body.
template <typename Kind>
void upsert_order(Packet& packet) {
  Exchange* exchange = read_order_exchange(packet);
  Kind record;
  read_replicated_record(packet, &record);
  if (packet.failed || !exchange) return;
  Book_Side<Kind>::add(exchange, record);
}

// A partial fill: only the resting volume follows the server.
template <typename Kind>
void update_order(Packet& packet) {
  Exchange* exchange = read_order_exchange(packet);
  Kind record;
  read_replicated_record(packet, &record);
  if (packet.failed || !exchange) return;
  if (Kind* stored = Book_Side<Kind>::find(exchange, record.id)) stored->order.volume = record.order.volume;
}

template <typename Kind>
void destroy_order(Packet& packet) {
  Exchange* exchange = read_order_exchange(packet);
  u64 order_id = 0;
  packet_read(packet, &order_id);
  if (packet.failed || !exchange) return;
  Book_Side<Kind>::remove(exchange, order_id);
}

using Order_Handler = void (*)(Packet&);

// Index: ORDER_TYPE number - 1.
#define QUORLS_ORDER_UPSERT_ROW(Kind, name) upsert_order<Kind>,
constexpr Order_Handler ORDER_UPSERTS[] = {QUORLS_KINDS_ORDER(QUORLS_ORDER_UPSERT_ROW)};
#undef QUORLS_ORDER_UPSERT_ROW
#define QUORLS_ORDER_UPDATE_ROW(Kind, name) update_order<Kind>,
constexpr Order_Handler ORDER_UPDATES[] = {QUORLS_KINDS_ORDER(QUORLS_ORDER_UPDATE_ROW)};
#undef QUORLS_ORDER_UPDATE_ROW
#define QUORLS_ORDER_DESTROY_ROW(Kind, name) destroy_order<Kind>,
constexpr Order_Handler ORDER_DESTROYS[] = {QUORLS_KINDS_ORDER(QUORLS_ORDER_DESTROY_ROW)};
#undef QUORLS_ORDER_DESTROY_ROW
constexpr s64 ORDER_KIND_COUNT = s64(sizeof(ORDER_UPSERTS) / sizeof(ORDER_UPSERTS[0]));

// Any other order kind byte reads nothing further.
void dispatch_order_kind(Packet& packet, const Order_Handler* handlers) {
  u8 kind = 0;
  if (!packet_read(packet, &kind)) return;
  if (kind < 1 || kind > ORDER_KIND_COUNT) return;
  handlers[kind - 1](packet);
}

}  // namespace

void handle_replication_init_order(Packet& packet) { dispatch_order_kind(packet, ORDER_UPSERTS); }
void handle_replication_update_order(Packet& packet) { dispatch_order_kind(packet, ORDER_UPDATES); }
void handle_replication_destroy_order(Packet& packet) { dispatch_order_kind(packet, ORDER_DESTROYS); }

void handle_replication_init_transaction(Packet& packet) {
  u64 exchange_id = 0;  // the id comes before the tile in this body
  vec2l tile{};
  Transaction transaction;
  packet_read(packet, &exchange_id);
  read_replicated_tile(packet, &tile);
  read_replicated_record(packet, &transaction);
  if (packet.failed) return;
  Exchange* exchange = unless_destroyed(get_exchange_from_chunk_raw(tile, exchange_id));
  if (exchange) add_recent_fill(exchange, transaction);
}
