/* Every public header, compiled as C by a host would (the layout checks in
 * structure.h run here too). */
#include "Common/macro.h"
#include "Common/structure.h"
#include "Common/debugtool.h"
#include "Common/CommonFunc.h"
#include "net/velkor_net.h"

int vk_c_headers_unit(void);
int vk_c_headers_unit(void)
{
    Devices list;
    SET_ENDPOINT_FLAG flag = IN;
    list.nDeviceCount = CONNECT_COUT;
    return (int)flag + list.nDeviceCount + OPEN_NOTUSE + CLOSE_NOTOPEN + USB + IPV4 + IPV6 + OUT;
}
