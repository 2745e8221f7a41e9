#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tovra::engine {

// Either a value or an error message naming what failed.
template <class T>
class Result
{
public:
    Result(T value) : _v(std::move(value)) {}
    static Result failure(std::string message) { return Result(Error{std::move(message)}); }

    explicit operator bool() const { return _v.index() == 0; }
    T& value() { return std::get<0>(_v); }
    const std::string& error() const { return std::get<1>(_v).message; }

private:
    struct Error
    {
        std::string message;
    };
    explicit Result(Error e) : _v(std::move(e)) {}
    std::variant<T, Error> _v;
};

}  // namespace tovra::engine
