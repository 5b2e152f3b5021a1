// Reading whole files, with errors in the platform's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace posnode {

// The content of the file at `path`; errors name it as `shown_name`
// ("open allowed_peripherals.yaml: no such file or directory"). A file that
// does not exist is an error of kind kGone; one larger than `max_bytes`, an
// error ("read .env: larger than 16777216 bytes").
Result<std::string> ReadWholeFile(const std::filesystem::path& path, const std::string& shown_name,
                                  size_t max_bytes = SIZE_MAX);

}  // namespace posnode
