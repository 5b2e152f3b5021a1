// Percent-encoding: what becomes "%xx", and the way back.
#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace posnode {
namespace {

// Each case is checked both ways: the encoding must match, and decoding it must give back the
// original bytes.
TEST(PercentTest, EncodesWhatIsNotOneWordAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  };
  // The cases cover the empty string, punctuation that stays, the space, '%', line breaks and the
  // bytes 0x00, 0x7f and 0xff, built with an explicit length so the NUL is kept.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"abc-123_~/:", "abc-123_~/:"},
                                         {"a b", "a%20b"},
                                         {"50%", "50%25"},
                                         {"line\nfeed\r", "line%0afeed%0d"},
                                         {std::string("\0\x7f\xff", 3), "%00%7f%ff"}}) {
    EXPECT_EQ(PercentEncode(c.bytes), c.text);
    std::string back;
    ASSERT_TRUE(PercentDecode(c.text, back)) << c.text;
    EXPECT_EQ(back, c.bytes);
  }
  std::string out;
  // "%2" and "a%" lack two digits; "%zz" and "%2G" hold characters outside lower-case hex.
  for (const char* bad : {"%", "%2", "%zz", "%2G", "a%"})
    EXPECT_FALSE(PercentDecode(bad, out)) << bad;
}

TEST(PercentTest, LineFormKeepsSpacesAndEncodesTheRest) {
  EXPECT_EQ(PercentEncodeLine("received 'a\nb' but current is 'x%y'"),
            "received 'a%0ab' but current is 'x%25y'");
  // Only the space survives in line form; a tab still becomes "%09".
  EXPECT_EQ(PercentEncodeLine(std::string("\0\t\x7f\xff", 4)), "%00%09%7f%ff");
}

}  // namespace
}  // namespace posnode
