#include "host/core/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tovra::host {

LineReader::LineReader(Source source, std::size_t initialBuffer, std::size_t maxLine)
    : _source(std::move(source)), _maxLine(maxLine), _buffer(std::min(initialBuffer, maxLine + 1))
{
}

std::optional<std::string_view> LineReader::next()
{
    while (!_ended) {
        const char* start = _buffer.data() + _begin;
        const auto* newline =
            static_cast<const char*>(std::memchr(start + _scanned, '\n', _end - _begin - _scanned));
        if (newline) {
            std::size_t length = static_cast<std::size_t>(newline - start);
            _begin += length + 1;
            _scanned = 0;
            if (length > _maxLine) {
                _ended = true;
                break;
            }
            if (length > 0 && start[length - 1] == '\r')
                --length;
            return std::string_view(start, length);
        }
        _scanned = _end - _begin;
        if (_scanned > _maxLine) {
            _ended = true;  // no room left for this line's end
            break;
        }
        if (_end == _buffer.size()) {
            if (_begin > 0) {
                std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
                _end -= _begin;
                _begin = 0;
            } else {
                // Room for the longest allowed line plus its "\n".
                _buffer.resize(std::min(_buffer.size() * 2, _maxLine + 1));
            }
        }
        const auto got = _source(_buffer.data() + _end, _buffer.size() - _end);
        if (got <= 0) {
            _ended = true;
            if (_end > _begin) {  // a last line without "\n"
                std::string_view last(_buffer.data() + _begin, _end - _begin);
                _begin = _end;
                if (!last.empty() && last.back() == '\r')
                    last.remove_suffix(1);
                return last;
            }
            break;
        }
        _end += static_cast<std::size_t>(got);
    }
    return std::nullopt;
}

}  // namespace tovra::host
