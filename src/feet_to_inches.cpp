// feet_to_inches: ask for a length in whole feet and write it in inches.

#include <cerrno>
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

// Writes `value` in decimal to end just before `end`, and returns where it starts.
char *to_decimal(std::int64_t value, char *end) {
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--end = '-';
    return end;
}

}  // namespace

int main() {
    // Buffers of our own spare the start-up a malloc and a probe of each
    // stream, and the large one takes long input in few reads.
    static char in_buffer[1 << 16];
    static char out_buffer[64];
    std::setvbuf(stdin, in_buffer, _IOFBF, sizeof in_buffer);
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    if (std::fputs("Enter number of feet :", stdout) == EOF || std::fflush(stdout) != 0)
        return fail_io("write error", errno);

    // Every read below takes input only as far as one character past what it
    // needs, so a user at a console is never kept waiting. Long white space
    // is left to scanf, which skips it with the stream locked once rather
    // than once a character; the common case never needs it.
    int c = std::getchar();
    if (is_space(c)) {
        if (std::scanf(" ") == EOF && std::ferror(stdin))
            return fail_io("read error", errno);
        c = std::getchar();
    }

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
    // fputs rather than printf: printf's machinery costs a noticeable share
    // of this program's whole run.
    char digits[24] = {};  // any 64-bit value with its sign, and the NUL
    const char *inches = to_decimal(feet * inches_per_foot, digits + sizeof digits - 1);
    if (std::fputs(inches, stdout) == EOF || std::fputs(" inches", stdout) == EOF ||
        std::fflush(stdout) != 0)
        return fail_io("write error", errno);
    return 0;
}
