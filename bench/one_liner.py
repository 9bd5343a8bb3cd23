# The python3 one-liner that a user might write instead of feet_to_inches; bench/run times it.
print(int(input("Enter number of feet :")) * 12, "inches", end="")
