// Order and trade row reads: whole tables for the start-up caches, one exchange's rows from the
// caches or by a query (see database_exchange_store.h). State: main thread only, on the main
// connection.
#include <cstring>

#include "engine/log/log.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Reads bid orders, ask orders and trades out of PostgreSQL and turns binary cells into the
// program's records. The cache readers fetch a whole table and hand the rows back without storing
// them on the handle. The per-exchange readers filter the lists on the handle once orders_loaded
// is set and query the table before that. Both paths share one chain: run the statement, find the
// columns by name, convert row by row, free the result. A failure on the way comes back as an
// error text instead of rows.
constexpr std::string_view BID_CACHE_STATEMENT = "SELECT * FROM bid_orders ORDER BY created, id";
constexpr std::string_view ASK_CACHE_STATEMENT = "SELECT * FROM ask_orders ORDER BY created, id";
constexpr std::string_view BID_EXCHANGE_STATEMENT =
    "SELECT * FROM bid_orders WHERE exchange_id = $1 ORDER BY created, id";
constexpr std::string_view ASK_EXCHANGE_STATEMENT =
    "SELECT * FROM ask_orders WHERE exchange_id = $1 ORDER BY created, id";
// Rows with an equal created time are ordered by id, so repeated reads of the same rows give the
// same sequence.
constexpr std::string_view TRANSACTION_CACHE_STATEMENT =
    "SELECT id, price, volume, exchange_id, item_type, buyer, seller, created, game_created FROM transactions "
    "ORDER BY created, id";
constexpr std::string_view TRANSACTION_EXCHANGE_STATEMENT =
    "SELECT id, price, volume, item_type, buyer, seller, created, game_created FROM transactions "
    "WHERE exchange_id = $1 ORDER BY created, id";

// Seconds from 1969-07-20 20:17:39 UTC (the wall-clock epoch of orders and trades) to
// 2000-01-01 00:00:00 UTC (the store's).
constexpr s64 STORE_EPOCH_WALL_SECONDS = 946'684'800 + 14'182'941;

// The result check has reported a failed statement; a missing column is reported here.
template <typename T>
Db_List_Result<T> read_failed(std::string error) {
  // Only error is filled. The readers set ok themselves, and only after the rows have been read,
  // so here it keeps its default.
  Db_List_Result<T> out;
  out.error = std::move(error);
  return out;
}

// NULL and a negative column index both read as 0, so a caller that must tell NULL from a stored 0
// cannot use this.
s64 int8_cell(const PGresult* result, s32 row, s32 column) {
  if (column < 0 || PQgetisnull(result, row, column)) return 0;
  return parse_binary_s64(result, row, column).value;
}

// A float8 cell: the same eight big-endian bytes as an int8, read as a double.
f64 float8_cell(const PGresult* result, s32 row, s32 column, f64 if_null) {
  // The caller chooses the NULL value because 0.0 can be a real reading.
  if (column < 0 || PQgetisnull(result, row, column)) return if_null;
  const u64 bits = static_cast<u64>(parse_binary_s64(result, row, column).value);
  f64 out;
  // Copying the bytes keeps the bit pattern, where a cast would convert the integer's value:
  // 0x3FF0000000000000 becomes 1.0, not about 4.6e18.
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Columns found by name; a missing one fails the read.
template <s32 N>
bool find_columns(const PGresult* result, const char* const (&names)[N], s32 (&columns)[N], std::string* error,
                  const char* table) {
  // N is deduced from both arrays, so a names list and a columns array of different lengths do not
  // compile. PQfnumber gives -1 for an unknown name, and the loop stops at the first one, leaving
  // later entries of columns unset.
  for (s32 c = 0; c < N; ++c) {
    columns[c] = PQfnumber(result, names[c]);
    if (columns[c] < 0) {
      *error = tprint("read.%: result has no column %", table, names[c]);
      log_error(DB, "%", *error);
      return false;
    }
  }
  return true;
}

// Runs a read with binary results; null when it failed, with the error in `error`.
PGresult* run_read(DatabaseState& db, std::string_view statement, u64 exchange_id, bool by_exchange,
                   const char* table, std::string* error) {
  // Tested before anything is sent, so a handle without a connection gives an ordinary read error.
  if (!db.connection) {
    *error = tprint("read.%: not connected", table);
    log_error(DB, "%", *error);
    return nullptr;
  }
  // Whole-table statements have no $1, so the parameter is added only for a by-exchange read;
  // by_exchange has to agree with the statement passed in.
  Db_Params<1> p;
  if (by_exchange) p.u64_as_int8(exchange_id);
  PGresult* result =
      db_pq_exec_params(db, statement, p.count, p.types, p.values, p.lengths, p.formats, 1);
  // PGRES_TUPLES_OK is also the status of a SELECT that finds no rows, so an empty table is a
  // success with zero rows.
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
  if (!check.ok) {
    *error = check.error;
    // The failed result is freed here because the caller receives null. On success the caller owns
    // the result and must PQclear it.
    PQclear(result);
    return nullptr;
  }
  return result;
}

// These values index both ORDER_COLUMNS and the array of found positions, so the enum and the name
// list must keep the same order. The last entry is the count that sizes both.
enum Order_Column : s32 { O_ID, O_OWNER_ID, O_EXCHANGE_ID, O_ITEM_TYPE, O_PRICE, O_VOLUME, ORDER_COLUMN_COUNT };
constexpr const char* ORDER_COLUMNS[ORDER_COLUMN_COUNT] = {"id",    "owner_id", "exchange_id",
                                                           "item_type", "price", "volume"};

// Rows of an order table, each as its exchange and the order in its initial state (time 0).
template <typename Order>
struct Order_Row {
  u64 exchange_id = 0;
  Order order{};
};

// Appends one entry per result row, in the statement's order. Each failure returns before the
// first append, so rows is then unchanged. The result is freed on every path after run_read
// succeeds.
template <typename Order>
bool read_order_rows(DatabaseState& db, std::string_view statement, u64 exchange_id, bool by_exchange,
                     const char* table, std::vector<Order_Row<Order>>* rows, std::string* error) {
  PGresult* result = run_read(db, statement, exchange_id, by_exchange, table, error);
  if (!result) return false;
  s32 columns[ORDER_COLUMN_COUNT];
  if (!find_columns(result, ORDER_COLUMNS, columns, error, table)) {
    PQclear(result);
    return false;
  }
  const s32 count = PQntuples(result);
  rows->reserve(static_cast<size_t>(count));
  for (s32 r = 0; r < count; ++r) {
    Order_Row<Order>& row = rows->emplace_back();
    row.exchange_id = static_cast<u64>(int8_cell(result, r, columns[O_EXCHANGE_ID]));
    row.order.id = static_cast<u64>(int8_cell(result, r, columns[O_ID]));
    row.order.order.owner_id = static_cast<u64>(int8_cell(result, r, columns[O_OWNER_ID]));
    const s64 item_type_id = int8_cell(result, r, columns[O_ITEM_TYPE]);
    // The table holds a numeric item id, which is translated through the handle's map, so the
    // outcome depends on what that map holds at the time of the read. A NULL cell is looked up as
    // id 0.
    row.order.order.item_type = db_type_from_id_lookup(db.item_id_to_item_type, item_type_id);
    row.order.order.price = int8_cell(result, r, columns[O_PRICE]);
    row.order.order.volume = int8_cell(result, r, columns[O_VOLUME]);
  }
  PQclear(result);
  return true;
}

// Order selects the record read_order_rows fills, and Cached the one returned, which pairs that
// order with its exchange so that later reads can filter by it.
template <typename Cached, typename Order>
Db_List_Result<Cached> read_order_cache(DatabaseState& db, std::string_view statement, const char* table) {
  const f64 started = db_log_begin();
  std::vector<Order_Row<Order>> rows;
  std::string error;
  if (!read_order_rows(db, statement, 0, false, table, &rows, &error)) return read_failed<Cached>(error);
  Db_List_Result<Cached> out;
  out.ok = true;
  out.rows.reserve(rows.size());
  for (Order_Row<Order>& row : rows) {
    Cached& cached = out.rows.emplace_back();
    cached.exchange_id = row.exchange_id;
    cached.order = row.order;
  }
  db_log_finish("read", table, started, static_cast<s32>(out.rows.size()), "");
  return out;
}

// With orders_loaded set, the cache is taken as complete: an exchange without entries gives ok and
// zero rows, and no query follows. Cached rows come back in the order of the list, queried rows by
// created, then id.
template <typename Order, typename Cached>
Db_List_Result<Order> read_orders_for_exchange(DatabaseState& db, const std::vector<Cached>& cache,
                                               std::string_view statement, const char* table, u64 exchange_id) {
  Db_List_Result<Order> out;
  // The same flag also switches the trade reads, so the bid, ask and trade lists must all be
  // filled before it is set; an unfilled one would read as empty.
  if (db.orders_loaded) {
    for (const Cached& cached : cache) {
      if (cached.exchange_id == exchange_id) out.rows.push_back(cached.order);
    }
    out.ok = true;
    log_verbose(DB, "read.% ok rows=% cache=hit exchange_id=%", table, out.rows.size(), exchange_id);
    return out;
  }
  const f64 started = db_log_begin();
  std::vector<Order_Row<Order>> rows;
  std::string error;
  if (!read_order_rows(db, statement, exchange_id, true, table, &rows, &error)) return read_failed<Order>(error);
  out.ok = true;
  out.rows.reserve(rows.size());
  for (Order_Row<Order>& row : rows) out.rows.push_back(row.order);
  log_verbose(DB, "read.% ok rows=% cache=miss exchange_id=%", table, out.rows.size(), exchange_id);
  db_log_finish("read", table, started, static_cast<s32>(out.rows.size()), "cache=miss");
  return out;
}

// The per-exchange query leaves out the exchange it was asked for, so that column is looked up
// on its own.
enum Transaction_Column : s32 {
  T_ID, T_PRICE, T_VOLUME, T_ITEM_TYPE, T_BUYER, T_SELLER, T_CREATED, T_GAME_CREATED, TRANSACTION_COLUMN_COUNT
};
// Must follow the order of Transaction_Column, which indexes it.
constexpr const char* TRANSACTION_COLUMNS[TRANSACTION_COLUMN_COUNT] = {
    "id", "price", "volume", "item_type", "buyer", "seller", "created", "game_created"};

// Every row as its exchange (0 when the query leaves the column out) and its trade.
bool read_transaction_rows(DatabaseState& db, std::string_view statement, u64 exchange_id, bool by_exchange,
                           std::vector<Cached_Transaction>* rows, std::string* error) {
  PGresult* result = run_read(db, statement, exchange_id, by_exchange, "transactions", error);
  if (!result) return false;
  s32 columns[TRANSACTION_COLUMN_COUNT];
  if (!find_columns(result, TRANSACTION_COLUMNS, columns, error, "transactions")) {
    PQclear(result);
    return false;
  }
  // The by-exchange statement does not select exchange_id, so the lookup is skipped and -1 stands
  // for no column. For the whole table the column is required, since int8_cell would otherwise
  // turn every exchange into 0.
  const s32 exchange_column = by_exchange ? -1 : PQfnumber(result, "exchange_id");
  if (!by_exchange && exchange_column < 0) {
    *error = "read.transactions: result has no column exchange_id";
    log_error(DB, "%", *error);
    PQclear(result);
    return false;
  }
  const s32 count = PQntuples(result);
  rows->reserve(static_cast<size_t>(count));
  for (s32 r = 0; r < count; ++r) {
    Cached_Transaction& row = rows->emplace_back();
    // A by-exchange read fills in the exchange it was asked for, which the WHERE clause guarantees
    // for each row.
    row.exchange_id = by_exchange ? exchange_id : static_cast<u64>(int8_cell(result, r, exchange_column));
    Transaction& t = row.transaction;
    t.id = static_cast<u64>(int8_cell(result, r, columns[T_ID]));
    t.price = int8_cell(result, r, columns[T_PRICE]);
    t.volume = int8_cell(result, r, columns[T_VOLUME]);
    t.item_type = db_type_from_id_lookup(db.item_id_to_item_type, int8_cell(result, r, columns[T_ITEM_TYPE]));
    t.buyer_id = static_cast<u64>(int8_cell(result, r, columns[T_BUYER]));
    t.seller_id = static_cast<u64>(int8_cell(result, r, columns[T_SELLER]));
    t.time = db_transaction_created_from_postgres(result, r, columns[T_CREATED]);
    // A NULL game time becomes -1.0, which keeps it apart from a stored 0.0.
    t.game_created = float8_cell(result, r, columns[T_GAME_CREATED], -1.0);
  }
  PQclear(result);
  return true;
}

}  // namespace

// Converts microseconds since 2000 into femtoseconds since the 1969 epoch. The epoch offset is
// 960,867,741 s, so a cell of 1 gives 960,867,741 * 10^15 + 10^9. A NULL cell counts as 0 and
// yields the start of 2000.
s128 db_transaction_created_from_postgres(const PGresult* result, s32 row, s32 column) {
  const s64 microseconds = int8_cell(result, row, column);
  // The offset alone is about 9.6e23 femtoseconds, far beyond the 1.8e19 that 64 bits hold, so the
  // operands are widened before they are multiplied.
  const __int128 femtoseconds = static_cast<__int128>(STORE_EPOCH_WALL_SECONDS) * 1'000'000'000'000'000 +
                                static_cast<__int128>(microseconds) * 1'000'000'000;
  s128 out;
  out.low = static_cast<u64>(femtoseconds);
  // The low word is unsigned and the high word carries the sign, so a time before the 1969 epoch
  // also splits correctly.
  out.high = static_cast<s64>(femtoseconds >> 64);
  return out;
}

Db_List_Result<Cached_Bid_Order> db_read_bid_order_cache(DatabaseState& db) {
  return read_order_cache<Cached_Bid_Order, BidOrder>(db, BID_CACHE_STATEMENT, "bid_orders");
}

Db_List_Result<Cached_Ask_Order> db_read_ask_order_cache(DatabaseState& db) {
  return read_order_cache<Cached_Ask_Order, AskOrder>(db, ASK_CACHE_STATEMENT, "ask_orders");
}

Db_List_Result<BidOrder> db_read_bid_orders(DatabaseState& db, u64 exchange_id) {
  // The cached list and the statement must name the same side, as either may supply the answer.
  return read_orders_for_exchange<BidOrder>(db, db.bid_orders, BID_EXCHANGE_STATEMENT, "bid_orders", exchange_id);
}

Db_List_Result<AskOrder> db_read_ask_orders(DatabaseState& db, u64 exchange_id) {
  return read_orders_for_exchange<AskOrder>(db, db.ask_orders, ASK_EXCHANGE_STATEMENT, "ask_orders", exchange_id);
}

Db_List_Result<Cached_Transaction> db_read_transaction_cache(DatabaseState& db) {
  const f64 started = db_log_begin();
  Db_List_Result<Cached_Transaction> out;
  // Rows go straight into the returned list, because Cached_Transaction is already the type the
  // row reader fills; the order caches need a copying step.
  if (!read_transaction_rows(db, TRANSACTION_CACHE_STATEMENT, 0, false, &out.rows, &out.error)) {
    return read_failed<Cached_Transaction>(out.error);
  }
  out.ok = true;
  db_log_finish("read", "transactions", started, static_cast<s32>(out.rows.size()), "");
  return out;
}

// Follows the same cache-or-query choice as the order reads, and drops the exchange id from each
// row, since the caller supplied it.
Db_List_Result<Transaction> db_read_transactions(DatabaseState& db, u64 exchange_id) {
  Db_List_Result<Transaction> out;
  if (db.orders_loaded) {
    for (const Cached_Transaction& cached : db.transactions) {
      if (cached.exchange_id == exchange_id) out.rows.push_back(cached.transaction);
    }
    out.ok = true;
    log_verbose(DB, "read.transactions ok rows=% cache=hit exchange_id=%", out.rows.size(), exchange_id);
    return out;
  }
  const f64 started = db_log_begin();
  std::vector<Cached_Transaction> rows;
  std::string error;
  if (!read_transaction_rows(db, TRANSACTION_EXCHANGE_STATEMENT, exchange_id, true, &rows, &error)) {
    return read_failed<Transaction>(error);
  }
  out.ok = true;
  out.rows.reserve(rows.size());
  for (Cached_Transaction& row : rows) out.rows.push_back(row.transaction);
  log_verbose(DB, "read.transactions ok rows=% cache=miss exchange_id=%", out.rows.size(), exchange_id);
  db_log_finish("read", "transactions", started, static_cast<s32>(out.rows.size()), "cache=miss");
  return out;
}
