/*
 * Checks listeningName over each wildcard host text and over a name and a literal address, which
 * come back unchanged.
 */
#include "host_names.hpp"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

TEST(ListeningName, IsTheHostTextUnlessAWildcard) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"*", std::nullopt},        {"*4", std::nullopt}, {"*6", std::nullopt},
      {"!4", std::nullopt},       {"!6", std::nullopt}, {"tarvel.test", "tarvel.test"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [hostText, name] : cases) {
    const HostPreference listening = hostPreference(hostText);  // the name views into it
    // `hostText` goes into the failure message, naming the case that failed.
    EXPECT_EQ(listeningName(listening), name) << hostText;
  }
}

}  // namespace
}  // namespace tarvel
