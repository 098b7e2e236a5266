"""The harness keeps no import circle: each module's imports of its
siblings, read from the source, form a graph without a cycle (boot and the
Bochs driver both take their result types from results)."""

import ast
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO

HARNESS = REPO / "tools" / "harness"


def sibling_imports(path):
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
    return found


def cycle(graph):
    """One import cycle as a list of modules, or None."""
    state = {}

    def visit(module, path):
        state[module] = "open"
        for imported in sorted(graph.get(module, ())):
            if state.get(imported) == "open":
                return path[path.index(imported):] + [imported]
            if imported not in state:
                found = visit(imported, path + [imported])
                if found:
                    return found
        state[module] = "done"
        return None

    for module in sorted(graph):
        if module not in state:
            found = visit(module, [module])
            if found:
                return found
    return None


class Imports(unittest.TestCase):
    def test_the_cycle_finder_finds_one(self):
        self.assertEqual(cycle({"boot": {"bochs"}, "bochs": {"boot"}}), ["bochs", "boot", "bochs"])
        self.assertIsNone(cycle({"boot": {"bochs", "results"}, "bochs": {"results"}}))

    def test_the_harness_has_no_import_cycle(self):
        graph = {path.stem: sibling_imports(path) for path in HARNESS.glob("*.py")
                 if path.stem != "__init__"}
        self.assertIn("results", graph["bochs"])
        self.assertIsNone(cycle(graph))


if __name__ == "__main__":
    standalone.main()
