// The C interface of velkor_net, beside the common names of Common/: each
// exported function hands over to the library's operations
// (net_operations.h), which never call back into these names.
#include "net/net_operations.h"
#include "net/velkor_net.h"

extern "C" int Find_available_devices(Devices *pDevices) { return vk::net::search_ipv4(pDevices); }

extern "C" int SearchIPv4Address(Devices *pDevices) { return vk::net::search_ipv4(pDevices); }

extern "C" int Open_device(unsigned int ip, unsigned int /*port*/) { return vk::net::open_device(ip); }

extern "C" int Close_device(unsigned int ip, unsigned int /*port*/) { return vk::net::close_device(ip); }

extern "C" int Read(unsigned int ip, unsigned char *pBuffer, unsigned int nRequestSize, bool bUDP,
                    unsigned long ulTimeout)
{
    return vk::net::read(ip, pBuffer, nRequestSize, bUDP, ulTimeout);
}

extern "C" int Write(unsigned int ip, const unsigned char *pBuffer, unsigned int nSize)
{
    return vk::net::write(ip, pBuffer, nSize);
}

// The data connection always goes to the scanner port: nothing to set.
extern "C" void set_endpoint(SET_ENDPOINT_FLAG /*flg*/, int /*value*/) {}

extern "C" int GetStatusFromSpecialPort(unsigned int ip, ResponseDeviceInfo *pDeviceInfo)
{
    return vk::net::query_status(ip, pDeviceInfo);
}

extern "C" void CancelDevice(void) { g_bCancel.store(true); }

extern "C" void clear_unread_data(unsigned int ip) { vk::net::drain(ip); }

extern "C" int TryConnetToip(unsigned int ip, Match_Fun match_fun) { return vk::net::probe(ip, match_fun); }

extern "C" int Nonb_Connect(int sd, struct sockaddr *scanner_addr, int addrlen, int timeout)
{
    return vk::net::connect_within(sd, scanner_addr, addrlen, timeout);
}

extern "C" int getIpType(const char *aIp) { return vk::net::address_family(aIp); }
