// Percent-encoding of bytes an outside party chose (message ids, replies,
// a broker's refusal texts), for the job journal's fields and for the log:
// every byte that is not printable ASCII, the space and "%" become "%xx", so
// the text is one word on one line.
#pragma once

#include <string>
#include <string_view>

namespace posnode {

std::string PercentEncode(std::string_view bytes);
// The same but for the space, which stays: one line of readable words,
// for a text logged as part of a line.
std::string PercentEncodeLine(std::string_view bytes);
// The bytes again; false for a "%" not followed by two lower-case
// hexadecimal digits.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace posnode
