"""The benchmark of feet_to_inches: start-up, long input and memory against
/bin/true, the alternatives a user might pick, a plain scanf reader and
wc -l, and a sweep of long input's size (CONTRIBUTING.md, "The benchmark").
bench/run is its command line."""
