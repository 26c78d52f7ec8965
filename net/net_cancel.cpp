#include "net/velkor_net.h"

std::atomic<bool> g_bCancel{false};

void CancelDevice(void)
{
    g_bCancel.store(true);
}
