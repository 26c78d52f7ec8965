// command_set_host.h over the network transport: ADDRESS STEPS...
#include <arpa/inet.h>

#include <cstdio>

#include "tests/tools/command_set_host.h"
#include "net/velkor_net.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const unsigned int ip = inet_addr(argv[1]);
    if (Open_device(ip, 53550) != OPEN_SUCCESS) {
        std::printf("open failed\n");
        return 1;
    }
    return cmdhost::run_steps({Read, Write, Open_device, Close_device, ip, 53550, true}, {argv + 2, argv + argc});
}
