// Status reply acceptance.
#include "status_reply.h"

bool status_reply_accepted(int transfer_result, const ResponseDeviceInfo &reply, std::uint32_t request_timestamp)
{
    return transfer_result >= 0 && reply.dwTimestamp == request_timestamp;
}

bool status_reply_reports_error(const ResponseDeviceInfo &reply)
{
    return (reply.HighErrorCode & kScannerErrorBit) != 0;
}
