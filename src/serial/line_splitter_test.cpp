/*
 * Checks LineSplitter under each LineFeed rule and under the length bound. Inputs are fed whole
 * and also cut into small reads, and both ways must give the same lines and the same pending
 * bytes. This shows that a line straddling reads is framed as if read at once.
 */
#include "serial/line_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel {
namespace {

// chunk 0 feeds the input in one call; any other value feeds pieces of that many bytes, the last
// one possibly shorter.
std::vector<std::string> split(LineFeed lf, std::string_view input, std::size_t chunk = 0,
                               std::size_t maxLine = maxLineLength) {
  LineSplitter s(lf, maxLine);
  std::vector<std::string> lines;
  auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
  if (chunk == 0) {
    s.feed(input, onLine);
  } else {
    for (std::size_t i = 0; i < input.size(); i += chunk) s.feed(input.substr(i, chunk), onLine);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineSplitter, FramesByLineFeedRule) {
  struct Case {
    LineFeed lf;
    std::string input;
    Lines lines;
    std::string pending;
  };
  // LfLF keeps a CR in the line and LfCR keeps an LF. LfCRLF drops every 0x0A and ends lines only
  // on CR, so "a\nb\r" gives "ab".
  const Case cases[] = {
      {LineFeed::LfLF, "ab\r\ncd\n", {"ab\r", "cd"}, ""},
      {LineFeed::LfLF, "\n\n", {"", ""}, ""},
      {LineFeed::LfLF, "abc", {}, "abc"},
      {LineFeed::LfCR, "ab\r\ncd\r", {"ab", "\ncd"}, ""},
      {LineFeed::LfCR, "a\nb", {}, "a\nb"},
      {LineFeed::LfCRLF, "ab\r\ncd\r", {"ab", "cd"}, ""},
      {LineFeed::LfCRLF, "a\nb\r", {"ab"}, ""},
      {LineFeed::LfCRLF, "\r\r", {"", ""}, ""},
      {LineFeed::LfCRLF, "\n\na\n\nb\n", {}, "ab"},
      {LineFeed::LfCRLF, "x\r\n\r\ny", {"x", ""}, "y"},
      {LineFeed::LfLF, std::string("\0a\0\n", 4), {std::string("\0a\0", 3)}, ""},
  };
  for (const auto& c : cases) {
    // Every way of cutting the input into reads must give the same lines.
    for (std::size_t chunk : {0, 1, 2, 3}) {
      LineSplitter s(c.lf);
      Lines lines;
      // With chunk 0 the step is the whole input, so the loop feeds it once.
      for (std::size_t i = 0; i < c.input.size(); i += chunk ? chunk : c.input.size())
        s.feed(std::string_view(c.input).substr(i, chunk ? chunk : c.input.size()),
               [&](std::string_view l) { lines.emplace_back(l); });
      EXPECT_EQ(lines, c.lines) << "input " << c.input << " chunk " << chunk;
      EXPECT_EQ(s.pending(), c.pending) << "input " << c.input << " chunk " << chunk;
    }
  }
}

TEST(LineSplitter, LongLinesArePublishedAtTheBoundAndMemoryStaysBounded) {
  // With a bound of 3, "abcdefg" is published as "abc" and "def" at the bound, and "g" at its LF.
  EXPECT_EQ(split(LineFeed::LfLF, "abcdefg\n", 0, 3), (Lines{"abc", "def", "g"}));
  EXPECT_EQ(split(LineFeed::LfLF, "abcdefg\n", 1, 3), (Lines{"abc", "def", "g"}));
  // A line exactly at the bound, arriving as "ab" then "c\n", is one line with no empty line after
  // it.
  EXPECT_EQ(split(LineFeed::LfLF, "abc\n", 2, 3), (Lines{"abc"}));
  LineSplitter s(LineFeed::LfCRLF, 16);
  std::size_t published = 0;
  // Under LfCRLF each LF is dropped and no CR comes, so 10000 digits form one endless line that is
  // cut every 16 bytes.
  for (int i = 0; i < 1000; ++i)
    s.feed("0123456789\n", [&](std::string_view l) { published += l.size(); });
  EXPECT_LE(s.pending().size(), 16u);
  // Every byte fed is either published or still pending; none is lost or doubled.
  EXPECT_EQ(published + s.pending().size(), 10000u);
}

}  // namespace
}  // namespace tarvel
