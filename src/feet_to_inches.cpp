// feet_to_inches: ask for a length in whole feet and write it in inches.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// All the program writes, declared so that the documents stage reads them here
// (releng/ci/texts.py) and names each file still holding words they no longer say.
constexpr char prompt[] = "Enter number of feet :";
constexpr char unit[] = " inches";
constexpr char not_whole[] = "expected a whole number of feet";
constexpr char too_large[] = "number of feet is too large (largest is 2147483647)";
constexpr char too_small[] = "number of feet is too small (smallest is -2147483648)";
constexpr char read_error[] = "read error";
constexpr char write_error[] = "write error";

constexpr std::int64_t inches_per_foot = 12;
// The 32-bit signed range, as magnitudes; the smallest has no positive twin.
constexpr std::uint64_t largest_feet = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t smallest_feet_magnitude =
    static_cast<std::uint64_t>(-std::int64_t{std::numeric_limits<std::int32_t>::min()});

// A sign and every digit of the longest 64-bit number, which to_chars needs
// to have room for; the result's unit and its null follow.
constexpr std::size_t number_room = 1 + std::numeric_limits<std::int64_t>::digits10 + 1;
static_assert(number_room >= sizeof "-9223372036854775808" - 1);
using ResultText = char[number_room + sizeof unit];

// A number of feet, or why there is none, in the words of the diagnostic.
struct Reading {
    std::int32_t feet;
    const char *failure;  // null when `feet` holds the number
    int error;            // errno, when the read itself failed
};

// The C locale's white space, which is also what scanf's " " skips.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Reads optional white space, an optional sign and decimal digits, which must
// end at white space or at the end of the input. It takes input only as far
// as one character past the number, so a user at a console is never kept
// waiting.
Reading read_feet(std::FILE *in) {
    // Long runs are left to scanf, which skips them with the stream locked
    // once rather than once a character; its %c then takes the character
    // after the run. Its count is the one result that means the same on every
    // platform: 1 when that character was taken, and not when the input ended
    // or failed first.
    char next = 0;
    int c = std::getc(in);
    if (is_space(c))
        c = std::fscanf(in, " %c", &next) == 1 ? static_cast<unsigned char>(next) : EOF;

    const bool negative = c == '-';
    if (negative || c == '+')
        c = std::getc(in);

    const std::uint64_t limit = negative ? smallest_feet_magnitude : largest_feet;
    std::uint64_t magnitude = 0;
    bool have_digits = false;
    for (; is_digit(c) && magnitude <= limit; c = std::getc(in)) {
        have_digits = true;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (is_digit(c)) {
        // Past the limit already: skip the rest in constant memory. The digit
        // goes back so that the skip cannot match nothing and stop short.
        std::ungetc(c, in);
        c = std::fscanf(in, "%*[0-9]%c", &next) == 1 ? static_cast<unsigned char>(next) : EOF;
    }

    // The flag is sticky, so this one check sees a failure anywhere above.
    if (std::ferror(in))
        return {0, read_error, errno};
    if (!have_digits || (c != EOF && !is_space(c)))
        return {0, not_whole, 0};
    if (magnitude > limit)
        return {0, negative ? too_small : too_large, 0};
    const std::int64_t feet =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return {static_cast<std::int32_t>(feet), nullptr, 0};
}

// Writes "<inches> inches", null-terminated, into `text` and returns it.
const char *result_text(std::int64_t inches, ResultText &text) {
    const std::to_chars_result digits = std::to_chars(text, text + number_room, inches);
    std::memcpy(digits.ptr, unit, sizeof unit);
    return text;
}

// Writes `text` and flushes it, and tells whether it got out. fputs into our
// buffer only copies, so the stream's error flag is what tells.
bool put(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    return !std::ferror(stdout);
}

int fail(const char *what, int error) {
    if (error != 0)
        std::fprintf(stderr, "feet_to_inches: %s: %s\n", what, std::strerror(error));
    else
        std::fprintf(stderr, "feet_to_inches: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // Buffers of our own spare the start-up a malloc and a probe of each
    // stream, and the large one takes long input in few reads.
    static char in_buffer[1 << 16];
    static char out_buffer[64];
    std::setvbuf(stdin, in_buffer, _IOFBF, sizeof in_buffer);
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    // A failing output is reported before anything is read, whatever the input.
    if (!put(prompt))
        return fail(write_error, errno);

    const Reading reading = read_feet(stdin);
    if (reading.failure)
        return fail(reading.failure, reading.error);

    // In 64 bits every 32-bit number of feet converts exactly. fputs rather
    // than printf: printf's machinery costs a noticeable share of the run.
    ResultText text;
    if (!put(result_text(std::int64_t{reading.feet} * inches_per_foot, text)))
        return fail(write_error, errno);
    return 0;
}
