#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tovra::host {

// Splits a byte source into lines: "\n" ends a line, a "\r" before it is dropped, a last line without
// "\n" still counts. The buffer starts small and grows up to a cap; a longer line ends the input, as
// end of file or a read error does.
class LineReader
{
public:
    // Reads up to `size` bytes into `data`; 0 at end of input, negative on error.
    using Source = std::function<std::ptrdiff_t(char* data, std::size_t size)>;

    static constexpr std::size_t kInitialBuffer = 1 << 20;  // 1 MiB
    static constexpr std::size_t kMaxLine = 16 << 20;       // 16 MiB

    explicit LineReader(Source source, std::size_t initialBuffer = kInitialBuffer,
                        std::size_t maxLine = kMaxLine);

    // The next line, valid until the following call; none once the input has ended.
    std::optional<std::string_view> next();

private:
    Source _source;
    std::size_t _maxLine;
    std::vector<char> _buffer;
    std::size_t _begin = 0;    // first byte not yet handed out
    std::size_t _end = 0;      // one past the last byte read
    std::size_t _scanned = 0;  // bytes after _begin known to hold no "\n"
    bool _ended = false;
};

}  // namespace tovra::host
