// Stand-in until the share-link parser lands: no text gives a server yet.
#include "app/models.h"

namespace tovra {

std::shared_ptr<const Server> Server::parse(const QString&)
{
    return nullptr;
}

}  // namespace tovra
