// Address family of an address text, without asking any name service.
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include "net/net_operations.h"

namespace vk::net {

int address_family(const char *aIp)
{
    if (aIp == nullptr || aIp[0] == '\0')
        return 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo *found = nullptr;
    if (getaddrinfo(aIp, nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    const int family = found->ai_family;
    freeaddrinfo(found);
    return family;
}

} // namespace vk::net
