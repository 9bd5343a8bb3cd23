"""CI's checks of the tree, each one a command of releng/__main__.py."""
