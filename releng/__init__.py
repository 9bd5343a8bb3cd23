"""The machinery that builds, checks and ships feet_to_inches."""
