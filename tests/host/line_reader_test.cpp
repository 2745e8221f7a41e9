#include "host/core/line_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using tovra::host::LineReader;

namespace {

// Every line the reader gives for `input`, fed `chunk` bytes per read; "<end>" once it stops.
std::vector<std::string> linesOf(const std::string& input, std::size_t chunk, std::size_t initial = 4,
                                 std::size_t maxLine = 16)
{
    std::size_t offset = 0;
    LineReader reader(
        [&](char* data, std::size_t size) -> std::ptrdiff_t {
            const auto n = std::min({size, chunk, input.size() - offset});
            std::memcpy(data, input.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        },
        initial, maxLine);
    std::vector<std::string> lines;
    while (const auto line = reader.next())
        lines.emplace_back(*line);
    lines.push_back("<end>");
    return lines;
}

}  // namespace

TEST(LineReader, SplitsLinesTheSameWayForAnyChunking)
{
    struct Case
    {
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {"<end>"}},
        {"a\nbb\n", {"a", "bb", "<end>"}},
        {"a\r\nb\r\n", {"a", "b", "<end>"}},
        {"last", {"last", "<end>"}},
        {"last\r", {"last", "<end>"}},
        {"\n\n", {"", "", "<end>"}},
        {"a\rb\n", {"a\rb", "<end>"}},
        {"0123456789abcdef\nnext\n", {"0123456789abcdef", "next", "<end>"}},  // exactly the longest line
        {"0123456789abcdef", {"0123456789abcdef", "<end>"}},
        {"0123456789abcdefg\nnext\n", {"<end>"}},  // one byte too long: the input ends
        {"ok\n0123456789abcdefg", {"ok", "<end>"}},
    };
    for (const auto& c : cases)
        for (std::size_t chunk : {1, 3, 64})
            EXPECT_EQ(linesOf(c.input, chunk), c.lines) << "input " << c.input << " chunk " << chunk;
}

TEST(LineReader, AReadErrorEndsTheInput)
{
    int calls = 0;
    LineReader reader([&](char* data, std::size_t) -> std::ptrdiff_t {
        if (calls++ == 0) {
            std::memcpy(data, "a\nb", 3);
            return 3;
        }
        return -1;
    });
    EXPECT_EQ(reader.next(), "a");
    EXPECT_EQ(reader.next(), "b");
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.next(), std::nullopt);
}
