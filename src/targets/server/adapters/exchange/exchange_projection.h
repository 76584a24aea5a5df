#pragma once
// Committed exchange changes (assets, bids, asks, trades) projected onto the economy's quotes,
// holdings and trade records, the order and trade persistence states (and the flush's dirty set),
// and the exchange's subscribers.
// State: main thread only, while the committed changes are consumed.
#include "engine/ports/port_tables.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// The change's scope id names the exchange. False for a missing exchange (logged), an order or
// trade no longer in it, and any other kind.
bool project_server_exchange_change(DatabaseState& db, const CommittedWorldChange& change);
bool project_server_exchange_order_change(DatabaseState& db, Exchange* exchange, const CommittedWorldChange& change);
bool project_server_exchange_transaction_change(Exchange* exchange, const CommittedWorldChange& change);

// The records an exchange's subscribers receive for an order or a trade, through the replication
// port (filled by install_replication_exchange_senders), and the items snapshot a player gets
// when its holdings there change (filled by install_call_queries); silent by default.
struct Exchange_Replication_Port {
  void (*send_order)(Exchange* exchange, ORDER_TYPE order_type, u64 order_id, CommittedWorldOperation operation);
  void (*send_transaction)(const Exchange* exchange, const Transaction& transaction);
  void (*send_items_snapshot)(const Exchange* exchange, u64 owner_id);
};
QUORLS_PORT_SLOTS(Exchange_Replication_Port, send_order, send_transaction, send_items_snapshot);
Exchange_Replication_Port default_exchange_replication_port();
extern Exchange_Replication_Port exchange_replication_port;

void send_exchange_order_to_subscribers(Exchange* exchange, ORDER_TYPE order_type, u64 order_id,
                                        CommittedWorldOperation operation);
void send_exchange_transaction_to_subscribers(const Exchange* exchange, const Transaction& transaction);
