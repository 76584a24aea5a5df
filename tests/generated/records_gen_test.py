#!/usr/bin/env python3
"""The generator's command tables: what it refuses, and the shape of what it emits."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "generated"))

from records_emit import emit_dispatch, emit_header, emit_source  # noqa: E402
from records_model import SchemaError, load  # noqa: E402

PAYLOADS = """
external record vec2l "engine/math.h" {
  x: s64
  y: s64
}
record Call {
  command: Order
}
record Answer {
  ok: bool
}
record MoveOrder {
  pos: vec2l
  id: u64
}
record TradeOrder {
  shop_pos: vec2l
  shop_id: u64
}
record ListOrder {
  items: u64[4]
}
"""

HEAD = "commands order: OrderType Order (Call) -> Answer {\n"


def load_text(rows, payloads=PAYLOADS):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "orders.records")
        with open(path, "w", encoding="utf-8") as f:
            f.write(payloads + HEAD + rows + "}\n")
        return load([path])


class Refusals(unittest.TestCase):
    CASES = [
        ("unknown payload", "1 MOVE move: Nothing => run_move\n", "names unknown payload record 'Nothing'"),
        ("unknown target member", "1 MOVE move: MoveOrder [tile(place)] => run_move\n", "MoveOrder has no member 'place'"),
        ("unknown exchange member", "1 TRADE trade: TradeOrder [exchange(shop_pos, exchange_id)] => run\n",
         "TradeOrder has no member 'exchange_id'"),
        ("duplicate wire number", "1 MOVE move: MoveOrder => run_move\n1 STOP stop: MoveOrder => run_stop\n",
         "wire number 1 is taken by MOVE"),
        ("gap in the wire numbers", "1 MOVE move: MoveOrder => run_move\n3 STOP stop: MoveOrder => run_stop\n",
         "without gaps (missing [2])"),
        ("wire number 0", "0 MOVE move: MoveOrder => run_move\n", "outside 1..255"),
        ("duplicate member", "1 MOVE move: MoveOrder => run_move\n2 STOP move: MoveOrder => run_stop\n",
         "member 'move' is taken by MOVE"),
        ("duplicate name", "1 MOVE move: MoveOrder => run_move\n2 MOVE stop: MoveOrder => run_stop\n",
         "command MOVE is declared twice"),
        ("unknown flag", "1 MOVE move: MoveOrder [urgent] => run_move\n", "unknown command flag 'urgent'"),
        ("target with too few members", "1 MOVE move: MoveOrder [area(pos)] => run_move\n", "'area' names 2 payload member(s)"),
        ("row without executor", "1 MOVE move: MoveOrder\n", "expected 'NUMBER NAME member: Payload [flags] => executor'"),
    ]

    def test_each_bad_table_is_refused_with_its_reason(self):
        for name, rows, message in self.CASES:
            with self.subTest(name):
                with self.assertRaises(SchemaError) as raised:
                    load_text(rows)
                self.assertIn(message, str(raised.exception))

    def test_a_payload_the_constructor_cannot_take_needs_a_hand_constructor(self):
        model = load_text("1 LIST list: ListOrder => run_list\n")
        with self.assertRaises(SchemaError) as raised:
            emit_header(model)
        self.assertIn("[own_constructor]", str(raised.exception))
        emit_header(load_text("1 LIST list: ListOrder [own_constructor] => run_list\n"))


class Emitted(unittest.TestCase):
    ROWS = ("1 MOVE move: MoveOrder [tile(pos), control] => run_move\n"
            "2 TRADE trade: TradeOrder [exchange(shop_pos, shop_id)] => run_trade\n"
            "3 RETRADE retrade: TradeOrder [exchange(shop_pos, shop_id)] => run_trade\n")

    def test_the_record_is_the_type_then_every_payload_in_row_order(self):
        model = load_text(self.ROWS)
        order = model.types["Order"]
        self.assertEqual([m.name for m in order.members], ["type", "move", "trade", "retrade"])
        self.assertEqual(model.types["OrderType"].values, [("NONE", 0), ("MOVE", 1), ("TRADE", 2), ("RETRADE", 3)])

    def test_the_dispatch_table_is_as_long_as_the_enumeration_and_declares_each_executor_once(self):
        model = load_text(self.ROWS)
        table = model.command_tables[0]
        text = emit_dispatch(table)
        self.assertIn("order_executors[ORDER_TYPE_COUNT]", text)
        self.assertIn("constexpr s32 ORDER_TYPE_COUNT = 4;", emit_header(model))
        self.assertEqual(text.count("Answer run_trade(const Call& command);"), 1)
        body = text[text.index("order_executors["):]
        self.assertEqual([line.split(",")[0].strip() for line in body.splitlines()[1:5]],
                         ["nullptr", "run_move", "run_trade", "run_trade"])

    def test_predicates_and_lookups_name_only_their_rows(self):
        model = load_text(self.ROWS)
        header, source = emit_header(model), emit_source(model)
        control = header[header.index("order_requires_control_node"):]
        control = control[:control.index("}\n}")]
        self.assertIn("OrderType::MOVE", control)
        self.assertNotIn("OrderType::TRADE", control)
        lookup = source[source.index("order_exchange_target(const Order& command)"):]
        lookup = lookup[:lookup.index("default:")]
        self.assertIn("{command.trade.shop_pos, command.trade.shop_id}", lookup)
        self.assertIn("{command.retrade.shop_pos, command.retrade.shop_id}", lookup)
        self.assertNotIn("command.move", lookup)


if __name__ == "__main__":
    unittest.main()
