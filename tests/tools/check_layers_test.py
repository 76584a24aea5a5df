#!/usr/bin/env python3
"""The layering check fails on a fixture tree with deliberately wrong includes, naming exactly
those, and on a layer table in docs/layout.md that differs from its map by one row; it passes on
the repository itself."""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
script = os.path.join(here, "..", "..", "scripts", "check-layers")
fixture = os.path.join(here, "layering_fixture")

# One line per wrong include planted in the fixture, by kind.
expected = {
    # Server code including the client's shell.
    'src/targets/server/runtime.h:4: includes "targets/shared/graphical_foundation/client_main.h": '
    'quorls_server (server) includes quorls_graphical_foundation (client)',
    # The simulation including the renderer, and the server program above it.
    'src/game/simulation/simulation_tick.h:5: includes "engine/renderer/renderer.h": '
    'quorls_simulation (server) includes quorls_graphics (client)',
    'src/game/simulation/simulation_tick.h:4: includes "targets/server/runtime.h": '
    'quorls_simulation may not include quorls_server',
    # The shared game model including client-only code, and the simulation.
    'src/game/world/terrain.h:5: includes "engine/audio/studio.h": quorls_game (shared) includes quorls_audio (client)',
    'src/game/world/terrain.h:4: includes "game/simulation/simulation_tick.h": '
    'quorls_game (shared) includes quorls_simulation (server)',
    # The engine including the simulation's executor table by a relative path.
    'src/engine/ports/port_tables.cpp:2: includes "../../game/simulation/commands/executor_table.h": '
    'quorls_engine (shared) includes quorls_simulation (server)',
    # The runtime foundation including the client's graphics back end.
    'src/engine/log/log.cpp:3: includes "engine/graphics/vulkan/device.h": '
    'quorls_engine (shared) includes quorls_graphics (client)',
    # The UI toolkit including the game model.
    'src/engine/ui/ui_ports.h:4: includes "game/block/block_kinds.h": quorls_ui may not include quorls_game',
    # Sprite sizing reaching past the picture id headers it may use.
    'src/engine/renderer/sprite/sizing/sprite_sizing.h:5: includes "engine/renderer/texture/texture.h": '
    'quorls_sprite_sizing may not include quorls_assets',
    # The client's connection including the HUD above it, and the server's side.
    'src/targets/client/calls/call_results.cpp:3: includes "presentation/hud/hud.h": '
    'quorls_client may not include quorls_hud',
    'src/targets/client/main.cpp:4: includes "targets/server/runtime.h": '
    'quorls_client (client) includes quorls_server (server)',
    'src/targets/client/main.cpp:5: includes "game/simulation/commands/command_queue.h": '
    'quorls_client (client) includes quorls_simulation (server)',
    # Tests and their support: a client test reaching the store or the server's test support,
    # the shared test client reaching the server.
    'tests/targets/client/session_test.cpp:3: includes "targets/server/database/database_state.h": '
    'quorls_client (client) includes quorls_database (server)',
    'tests/targets/client/session_test.cpp:5: includes "support/world_seed/world_seed.h": '
    'quorls_client (client) includes quorls_world_seed (server)',
    'tests/support/test_client/test_client.cpp:3: includes "targets/server/adapters/sessions/session.h": '
    'quorls_test_client (shared) includes quorls_server (server)',
    # A folder no layer holds.
    'src/tools: a folder of no layer',
}


def run(root):
    result = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    lines = {line for line in result.stdout.splitlines() if not line.startswith("check-layers:")}
    return result, lines


failures = []
bad, reported = run(fixture)
if bad.returncode != 1:
    failures.append(f"fixture: exit code {bad.returncode}, expected 1\n{bad.stdout}{bad.stderr}")
if reported != expected:
    failures.append("fixture: missing " + repr(sorted(expected - reported)) + ", unexpected " +
                    repr(sorted(reported - expected)))

# The fixture with a layout whose layer table gives the HUD one more layer than the map does.
table = subprocess.run([sys.executable, script, "--table"], capture_output=True, text=True).stdout.strip()
stale = table.replace("| `quorls_game_frame`, `quorls_economy_panels` |",
                      "| `quorls_game_frame`, `quorls_economy_panels`, `quorls_developer_tools` |")
if stale == table:
    failures.append("--table: no row of the HUD to change\n" + table)
with tempfile.TemporaryDirectory() as scratch:
    tree = os.path.join(scratch, "tree")
    shutil.copytree(fixture, tree)
    os.makedirs(os.path.join(tree, "docs"), exist_ok=True)
    with open(os.path.join(tree, "docs", "layout.md"), "w", encoding="utf-8") as f:
        f.write("# Where things live\n\n<!-- layer table: scripts/check-layers --table -->\n" + stale +
                "\n<!-- end of layer table -->\n")
    _, reported = run(tree)
    doc_line = "docs/layout.md: the layer table differs from the layers here (scripts/check-layers --table)"
    if reported != expected | {doc_line}:
        failures.append("stale layout: missing " + repr(sorted((expected | {doc_line}) - reported)) +
                        ", unexpected " + repr(sorted(reported - expected - {doc_line})))

repo = subprocess.run([sys.executable, script, os.path.join(here, "..", "..")], capture_output=True, text=True)
if repo.returncode != 0:
    failures.append(f"repository: exit code {repo.returncode}\n{repo.stdout}{repo.stderr}")

missing = subprocess.run([sys.executable, script, os.path.join(fixture, "src")], capture_output=True, text=True)
if missing.returncode != 2:
    failures.append(f"a root without src/: exit code {missing.returncode}, expected 2")

for f in failures:
    print("FAILED:", f)
print("check-layers test:", "failed" if failures else "passed")
sys.exit(1 if failures else 0)
