#include "engine/common/listener.h"

namespace tovra::engine {

boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                   const boost::asio::ip::tcp::endpoint& at)
{
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec)
        ec = setListenerReuse(acceptor);
    if (!ec)
        acceptor.bind(at, ec);
    if (!ec)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace tovra::engine
