// Percent-encoding of bytes a sender chose (message ids, replies), for the
// job journal's fields and for the log: every byte that is not printable
// ASCII, the space and "%" become "%xx", so the text is one word on one line.
#pragma once

#include <string>
#include <string_view>

namespace posnode::peripheral {

std::string PercentEncode(std::string_view bytes);
// The bytes again; false for a "%" not followed by two lower-case
// hexadecimal digits.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace posnode::peripheral
