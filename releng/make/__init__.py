"""The steps that make release files, and the release that runs them."""
