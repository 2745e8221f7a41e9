#include "engine/common/listener.h"

namespace tovra::engine {

boost::system::error_code setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor)
{
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    return ec;
}

}  // namespace tovra::engine
