// The zstd decoder behind Decompressor (compressed_text.h).
#pragma once

#include <memory>

#include "record/session/compressed_text.h"

namespace vk::session {

std::unique_ptr<Decompressor> make_zstd_decoder();

} // namespace vk::session
