/*
 * Checks base64Encode on the empty string and on one to six bytes, covering both padding lengths.
 */
#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tarvel {
namespace {

TEST(Base64, PaddedEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64Encode(in), out);
}

}  // namespace
}  // namespace tarvel
