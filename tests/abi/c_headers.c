/* Every public header, compiled as C by a host would (the layout checks in
 * structure.h run here too). */
#include "Common/macro.h"
#include "Common/structure.h"
#include "Common/debugtool.h"
#include "Common/CommonFunc.h"
/* The two library headers declare the common family with their own
 * argument types (clear_unread_data differs), so a host includes one. */
#if defined(VK_CHECK_NET_HEADER)
#include "net/velkor_net.h"
#elif defined(VK_CHECK_USB_HEADER)
#include "usb/tevi_usb.h"
#endif

int vk_c_headers_unit(void);
int vk_c_headers_unit(void)
{
    Devices list;
    SET_ENDPOINT_FLAG flag = IN;
    list.nDeviceCount = CONNECT_COUT;
    return (int)flag + list.nDeviceCount + OPEN_NOTUSE + CLOSE_NOTOPEN + USB + IPV4 + IPV6 + OUT;
}
