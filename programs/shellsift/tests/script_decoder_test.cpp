// Blocks of the script encoder are read back as the text they stand for,
// whatever characters it holds and wherever the block sits in a page.
#include "script_decoder.h"

#include <gtest/gtest.h>

#include <string>

using vorn::shellsift::decode_encoded_scripts;
using vorn::shellsift::encode_script;
using vorn::shellsift::has_encoded_script;

namespace {

TEST(ScriptDecoder, EncodedBlocksReadBackAsTheirTextInAPage) {
  std::string every;  // each character at each of the three substitutes, and more
  for (int round = 0; round < 4; ++round) {
    every += '\t';
    for (int c = 32; c < 127; ++c) every += static_cast<char>(c);
  }
  const std::string cases[] = {
      "",
      "eval request(\"x\")",
      "\r\nDim x\r\nx = Request.Form(\"z\")\r\nExecute x\r\n",
      every,
      "a <b> @c --- ...222 666 WWW eee nnn {{{ \t\t\t   ",
      "s = \"\x83\x65\x83\x58\x83\x67\" ' double-byte text between",
  };
  for (const auto& plain : cases) {
    const std::string block = encode_script(plain);
    EXPECT_TRUE(has_encoded_script(block));
    EXPECT_EQ(decode_encoded_scripts(block), plain);
    EXPECT_EQ(decode_encoded_scripts("<%" + block + "%>\n<p>" + block + "</p>"),
              "<%" + plain + "%>\n<p>" + plain + "</p>");
  }
  // The length and the checksum: 1 and 97, little-endian in base64.
  EXPECT_EQ(encode_script("a"), "#@~^AQAAAA==CYQAAAA==^#~@");
  EXPECT_FALSE(has_encoded_script("#@~ ^AQAAAA=="));
}

TEST(ScriptDecoder, ABlockWithoutItsFramingStaysAsItIs) {
  const std::string block = encode_script("eval request(\"x\")");
  const std::string cases[] = {
      block.substr(0, block.size() - 4),                     // no end marker
      "#@~^" + block.substr(4, 5) + "!" + block.substr(10),  // a length that is not base64
      "#@~^",
      "text #@~^ text",
  };
  for (const auto& bytes : cases) EXPECT_EQ(decode_encoded_scripts(bytes), bytes);
  // A length that does not lead to the end marker: the block ends at the marker.
  std::string wrong = block;
  wrong.replace(4, 8, "AgAAAA==");
  EXPECT_EQ(decode_encoded_scripts(wrong), "eval request(\"x\")");
}

// Tab, blank and DEL each stand for one of three characters in a substitute
// set; the block's checksum says which.
TEST(ScriptDecoder, TheChecksumTellsWhatAQuietCharacterStandsFor) {
  const std::string block = encode_script("Xe");  // "e" at the second position: a quiet character
  const std::string text = block.substr(12, block.size() - 12 - 12);
  ASSERT_EQ(text.size(), 2u);
  ASSERT_TRUE(text[1] == '\t' || text[1] == ' ' || text[1] == '\x7f');
  for (const char* plain : {"Xe", "Xn", "X-"}) {
    const std::string other = encode_script(plain);
    const std::string checksum = other.substr(other.size() - 12, 8);
    EXPECT_EQ(decode_encoded_scripts("#@~^AgAAAA==" + text + checksum + "^#~@"), plain);
  }
}

}  // namespace
