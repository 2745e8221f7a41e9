#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tovra::engine {

// Opens, binds and listens. On Linux SO_REUSEADDR lets a restart bind a port whose last connections are
// still in TIME_WAIT; on Windows that option lets a second live listener share the port, so there the
// listener takes the port for its exclusive use instead.
boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                   const boost::asio::ip::tcp::endpoint& at);

// The platform's part: the address-reuse option of a listening socket.
boost::system::error_code setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace tovra::engine
