"""The checks of the release's files."""
