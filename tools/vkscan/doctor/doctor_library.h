// Loading a transport library for a check of vkscan doctor: a library
// that does not load is a finding, not the end of the run.
#pragma once

#include "tools/vkscan/device_address.h"
#include "tools/vkscan/doctor/doctor.h"
#include "tools/vkscan/transport_library.h"

namespace vk::vkscan::doctor {

// Loads the library of kind as the other commands do (--lib, --log, the
// USB endpoints) and hands its cancel to the run's watch. False, with a
// finding printed, when it does not load or the run was stopped.
bool load_for_doctor(DeviceKind kind, DoctorRun &run, TransportLibrary *lib);

} // namespace vk::vkscan::doctor
