# The awk one-liner that a user might write instead of feet_to_inches; bench/run times it.
{print $1*12 " inches"; exit}
