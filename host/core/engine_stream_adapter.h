#pragma once

// Lets Asio's and Beast's composed operations (TLS, HTTP) run over an engine stream: the stream's
// coroutine reads and writes are started as Asio initiating functions, completing on the handler's
// own executor.

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "engine/stream.h"

namespace tovra::host {

class EngineStreamAdapter
{
public:
    using executor_type = engine::Executor;
    using lowest_layer_type = EngineStreamAdapter;

    explicit EngineStreamAdapter(engine::Stream& stream) : _stream(stream) {}

    executor_type get_executor() { return _stream.executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }
    engine::Stream& stream() { return _stream; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return start(firstBuffer<boost::asio::mutable_buffer>(buffers), std::forward<Token>(token),
                     [](engine::Stream& s, boost::asio::mutable_buffer b) { return s.readSome(b); });
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return start(firstBuffer<boost::asio::const_buffer>(buffers), std::forward<Token>(token),
                     [](engine::Stream& s, boost::asio::const_buffer b) { return s.writeAll(b); });
    }

private:
    template <class Buffer, class Buffers>
    static Buffer firstBuffer(const Buffers& buffers)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() > 0)
                return b;
        }
        return Buffer();
    }

    template <class Buffer, class Token, class Operation>
    auto start(Buffer buffer, Token&& token, Operation operation)
    {
        using Signature = void(engine::error_code, std::size_t);
        return boost::asio::async_initiate<Token, Signature>(
            [this, operation](auto handler, Buffer b) {
                const auto handlerExecutor =
                    boost::asio::get_associated_executor(handler, _stream.executor());
                if (b.size() == 0) {
                    boost::asio::post(handlerExecutor,
                                      [h = std::move(handler)]() mutable { h(engine::error_code(), 0); });
                    return;
                }
                boost::asio::co_spawn(
                    _stream.executor(), operation(_stream, b),
                    [h = std::move(handler), handlerExecutor](std::exception_ptr failure,
                                                              engine::IoResult result) mutable {
                        if (failure)
                            result = {boost::asio::error::make_error_code(boost::asio::error::fault), 0};
                        boost::asio::dispatch(handlerExecutor, [h = std::move(h), result]() mutable {
                            h(result.ec, result.bytes);
                        });
                    });
            },
            token, buffer);
    }

    engine::Stream& _stream;
};

}  // namespace tovra::host
