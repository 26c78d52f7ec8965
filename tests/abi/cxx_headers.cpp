// Every public header as an older C++ host compiles it (one library header
// per translation unit, as the headers ask); compiling is the check.
#include "Common/macro.h"
#include "Common/structure.h"
#include "Common/debugtool.h"
#include "Common/CommonFunc.h"
#if defined(VK_CHECK_NET_HEADER)
#include "net/velkor_net.h"
#elif defined(VK_CHECK_USB_HEADER)
#include "usb/tevi_usb.h"
#endif

int vk_cxx_headers_unit();
int vk_cxx_headers_unit()
{
    Devices list;
    list.nDeviceCount = CONNECT_COUT;
    SET_ENDPOINT_FLAG flag = IN;
    return static_cast<int>(flag) + list.nDeviceCount + (g_bCancel.load() ? 1 : 0);
}
