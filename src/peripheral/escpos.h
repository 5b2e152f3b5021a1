// ESC/POS command builders for the receipt printer; each returns the
// command's bytes.
#pragma once

#include <string>

namespace posnode::peripheral {

std::string initPrint();
std::string setFontSize(int size);
std::string feed(int n);
std::string println(const std::string& payload);
std::string cutPaper();

}  // namespace posnode::peripheral
