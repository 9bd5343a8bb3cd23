// feet_to_inches: ask for a length in whole feet and write it in inches.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::int64_t inches_per_foot = 12;
constexpr std::uint64_t largest_feet = 2147483647;  // the 32-bit signed range
constexpr std::uint64_t smallest_feet_magnitude = 2147483648;

int fail(const char *what) {
    std::fprintf(stderr, "feet_to_inches: %s\n", what);
    return 1;
}

int fail_io(const char *what, int error) {
    std::fprintf(stderr, "feet_to_inches: %s: %s\n", what, std::strerror(error));
    return 1;
}

// The C locale's white space, which is also what scanf's " " skips.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int main() {
    if (std::printf("Enter number of feet :") < 0 || std::fflush(stdout) != 0)
        return fail_io("write error", errno);

    // scanf skips white space with the stream locked once, far faster than a
    // getchar loop. Like every read below, it takes input only as far as one
    // character past what it needs, so a console user is never kept waiting.
    if (std::scanf(" ") == EOF && std::ferror(stdin))
        return fail_io("read error", errno);
    int c = std::getchar();

    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getchar();
    }

    const std::uint64_t limit = negative ? smallest_feet_magnitude : largest_feet;
    std::uint64_t magnitude = 0;
    bool have_digits = false;
    bool out_of_range = false;
    while (is_digit(c)) {
        have_digits = true;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > limit) {
            out_of_range = true;
            // Skip the rest of an overlong number in constant memory.
            c = std::scanf("%*[0-9]") == EOF ? EOF : std::getchar();
            break;
        }
        c = std::getchar();
    }

    if (c == EOF && std::ferror(stdin))
        return fail_io("read error", errno);
    if (!have_digits || (c != EOF && !is_space(c)))
        return fail("expected a whole number of feet");
    if (out_of_range)
        return fail(negative ? "number of feet is too small (smallest is -2147483648)"
                             : "number of feet is too large (largest is 2147483647)");

    // In 64 bits every 32-bit number of feet converts exactly.
    const std::int64_t feet =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (std::printf("%" PRId64 " inches", feet * inches_per_foot) < 0 || std::fflush(stdout) != 0)
        return fail_io("write error", errno);
    return 0;
}
