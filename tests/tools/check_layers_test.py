#!/usr/bin/env python3
"""The layering check fails on a fixture tree with deliberately wrong includes, naming exactly
those, and passes on the repository itself."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
script = os.path.join(here, "..", "..", "scripts", "check-layers")
fixture = os.path.join(here, "layering_fixture")

expected = {
    'src/game/world/terrain.h:4: includes "game/simulation/simulation_tick.h", a layer above it',
    'src/game/simulation/simulation_tick.h:4: includes "targets/server/runtime.h", a layer above it',
    'src/targets/client/main.cpp:4: includes "targets/server/runtime.h", a layer above it',
    'src/targets/client/main.cpp:5: includes "game/simulation/commands/command_queue.h", a layer above it',
    'tests/targets/client/session_test.cpp:3: includes "targets/server/database/database_state.h", a layer above it',
}

failures = []
bad = subprocess.run([sys.executable, script, fixture], capture_output=True, text=True)
reported = {line for line in bad.stdout.splitlines() if not line.startswith("check-layers:")}
if bad.returncode != 1:
    failures.append(f"fixture: exit code {bad.returncode}, expected 1\n{bad.stdout}{bad.stderr}")
if reported != expected:
    failures.append("fixture: missing " + repr(sorted(expected - reported)) + ", unexpected " + repr(sorted(reported - expected)))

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
