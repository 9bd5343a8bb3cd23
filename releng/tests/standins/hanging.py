"""A test for a run of its own, under the harness: it hangs, as a step that
never ends would leave it, with no time limit of its own."""

import time


def test_hanging() -> None:
    time.sleep(3600)
