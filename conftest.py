# pytest reads this first, wherever in the tree it is run from, with the top
# of the tree put on sys.path, so that plain `pytest` (Debian's pytest-3 too)
# can load the harness; pyproject.toml's -p could not: pytest takes those in
# before anything puts the tree on the path.
pytest_plugins = ["releng.tests.harness"]
