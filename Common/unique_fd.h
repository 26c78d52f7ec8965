// Transitional: the header moved to Common/internal/unique_fd.h. Kept only for the
// files of tools/vksim that still name the old path while their code moves
// to record/ and sim/; include "Common/internal/unique_fd.h" instead. Remove this
// file once nothing includes it (internal; not installed).
#pragma once

#include "Common/internal/unique_fd.h"
