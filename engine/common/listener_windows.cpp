#include "engine/common/listener.h"

#include <winsock2.h>

namespace tovra::engine {

boost::system::error_code setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor)
{
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                        ec);
    return ec;
}

}  // namespace tovra::engine
