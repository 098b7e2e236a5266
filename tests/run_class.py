"""Runs one TestCase class of a test module, as one CTest test, so that
the classes of a module of slow boots run side by side.

    run_class.py MODULE CLASS KNOWN

KNOWN lists (comma-separated) the module's TestCase classes as CMake found
them in its text when it configured the tree. The run fails when the
module defines others, or fewer: a class CMake missed would never run."""

import importlib
import inspect
import os
import sys
import unittest


def main():
    module_name, class_name, known = sys.argv[1], sys.argv[2], set(sys.argv[3].split(","))
    # The module's own directory, where CTest runs it, as `python -m unittest` has it.
    sys.path.insert(0, os.getcwd())
    module = importlib.import_module(module_name)
    found = {name for name, value in vars(module).items()
             if inspect.isclass(value) and issubclass(value, unittest.TestCase)
             and value.__module__ == module_name}
    if found != known:
        sys.exit(f"run_class: {module_name} defines the test classes {', '.join(sorted(found))}, "
                 f"CTest runs {', '.join(sorted(known))}: configure the tree again")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(getattr(module, class_name))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
