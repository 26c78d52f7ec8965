// The common functions behind the exported names of CommonFunc.h, for the
// exported layer and for the libraries' own use (internal; not installed).
// The millisecond tick is vk::now_ms (clock.h), logging is log.h; the
// exported entries are Common/CommonFunc.cpp.
#pragma once

namespace vk {

// SaveFile: size bytes of data to the file at path, appended when append
// is 1, else the file is truncated first.
void save_file(const char *path, const unsigned char *data, unsigned int size, int append);

// DoubleRound: rounds or truncates to `significance` decimal places.
double double_round(double value, int significance, bool round);

// GetModelName: copies the first supported model (table order) that occurs
// in text into model like strncpy with size bytes; false when none does.
bool find_model_name(const char *text, char *model, int size);

// FilterModelName: true when a supported model occurs in text.
bool names_supported_model(const char *text);

} // namespace vk
