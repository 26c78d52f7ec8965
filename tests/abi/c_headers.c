/* Every public header, compiled as C by a host would (the layout checks in
 * structure.h run here too). */
#include "Common/macro.h"
#include "Common/structure.h"
#include "Common/debugtool.h"
#include "Common/CommonFunc.h"
#include "net/velkor_net.h"
/* A host includes one transport's header; the two differ in the argument
 * type of clear_unread_data, so the USB one is renamed in this unit only. */
#define clear_unread_data vk_usb_clear_unread_data
#include "usb/tevi_usb.h"
#undef clear_unread_data

int vk_c_headers_unit(void);
int vk_c_headers_unit(void)
{
    Devices list;
    SET_ENDPOINT_FLAG flag = IN;
    list.nDeviceCount = CONNECT_COUT;
    return (int)flag + list.nDeviceCount + OPEN_NOTUSE + CLOSE_NOTOPEN + USB + IPV4 + IPV6 + OUT;
}
