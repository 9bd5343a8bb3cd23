"""Debian's QA of the package, its cross builds, and the testbeds they run in."""
