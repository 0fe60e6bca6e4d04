#include "vorn/compress.h"

#include <gtest/gtest.h>

#include <random>

#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace {

std::shared_ptr<CCompress> load() {
  static CGlobalClsPtr registry = [] {
    auto r = create_global_object();
    r->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
    r->load_plugin("compress");
    return r;
  }();
  return registry->get_compress();
}

CBufPtr bytes(std::vector<std::uint8_t> v) {
  return std::make_shared<vorn::CVectorBuf>(std::move(v));
}

std::vector<std::uint8_t> vec(const CBufPtr& b) {
  return {b->cbuf_data(), b->cbuf_data() + b->cbuf_size()};
}

TEST(Compress, EveryKindComesBackWholeAndShrinksRepetitiveData) {
  auto c = load();
  ASSERT_TRUE(c);
  std::vector<std::uint8_t> text;
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<std::uint8_t>("web page "[i % 9]));
  std::vector<std::uint8_t> noise(70000);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  for (std::uint32_t kind : {COMPRESS_ZLIB, COMPRESS_GZIP, COMPRESS_DEFLATE_RAW, COMPRESS_BZIP2}) {
    for (const auto& raw : {text, noise, std::vector<std::uint8_t>{}}) {
      auto packed = c->compress_buf(bytes(raw), kind, 1);
      if (raw == text) {
        EXPECT_LT(packed->cbuf_size(), raw.size() / 10) << kind;
      }
      EXPECT_EQ(vec(c->decompress_buf(packed, kind, raw.size())), raw) << kind;
    }
  }
}

TEST(Compress, CorruptTruncatedOrOversizedDataIsRefused) {
  auto c = load();
  std::vector<std::uint8_t> raw(100000, 'a');
  for (std::uint32_t kind : {COMPRESS_ZLIB, COMPRESS_GZIP, COMPRESS_DEFLATE_RAW, COMPRESS_BZIP2}) {
    auto packed = vec(c->compress_buf(bytes(raw), kind, 6));
    // A bomb: more than the caller allows.
    EXPECT_THROW(c->decompress_buf(bytes(packed), kind, raw.size() - 1), std::runtime_error) << kind;
    auto cut = packed;
    cut.resize(cut.size() / 2);
    EXPECT_THROW(c->decompress_buf(bytes(cut), kind, 0), std::runtime_error) << kind;
    std::vector<std::uint8_t> junk(64, 0x5A);
    EXPECT_THROW(c->decompress_buf(bytes(junk), kind, 0), std::runtime_error) << kind;
  }
  EXPECT_THROW(c->compress_buf(bytes(raw), 9, 1), std::runtime_error);
}

}  // namespace
