/*
 * Runs the requested checks in the order network, USB, SANE, and turns their outcome into an exit
 * status. The checks share one DoctorRun, which prints their findings and remembers whether a
 * scanner was reached. A stop signal skips the checks that remain and outranks a scanner already
 * reached.
 */
#include "tools/vkscan/doctor/doctor.h"

#include <cstdio>

#include "tools/vkscan/commands.h"
#include "tools/vkscan/exit_codes.h"

namespace vk::vkscan::doctor {

void DoctorRun::print(const Finding &finding)
{
    std::printf("%s\n", finding_line(finding).c_str());
    std::fflush(stdout);
}

void DoctorRun::print(const Findings &findings)
{
    for (const Finding &f : findings)
        print(f);
}

int run_doctor(const DoctorRequest &request, const CommonOptions &opts, CancelWatch &watch)
{
    DoctorRun run(opts, watch);
    if (request.net && !run.cancelled())
        check_net(request.addresses.empty() ? vkref_conf_addresses() : request.addresses, run);
    if (request.usb && !run.cancelled())
        check_usb(run);
    if (request.sane && !run.cancelled())
        check_sane(run);
    if (run.cancelled())
        return report_cancelled(watch, "doctor");
    if (run.any_reached())
        return kExitOk;
    if (request.net || request.usb)
        std::printf("no scanner reached\n");
    return kExitNoDevice;
}

} // namespace vk::vkscan::doctor
