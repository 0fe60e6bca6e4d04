/*
 * Loads the real plugin through the registry and tests it through the CCompress interface. The
 * first tests pack buffers with each algorithm and feed back cut, oversized and foreign data; zstd
 * frames built directly with the library cover what the plugin's own packer does not produce. The
 * later tests work on files in temporary directories, for both the direct and the
 * rename-into-place methods, and check that a failed unpack leaves no target behind.
 */
#include "vorn/compress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "fakes/program_dir.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<CCompress> load() {
  // The registry is created by the first test that calls this and then shared, so the plugin is
  // loaded once per process.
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
  // A fixed seed gives the same noise in each run. Noise hardly compresses, so it tests that the
  // packers reserve enough room for output as large as the input.
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  for (std::uint32_t kind :
       {COMPRESS_ZLIB, COMPRESS_GZIP, COMPRESS_DEFLATE_RAW, COMPRESS_BZIP2, COMPRESS_ZSTD}) {
    for (const auto& raw : {text, noise, std::vector<std::uint8_t>{}}) {
      auto packed = c->compress_buf(bytes(raw), kind, 1);
      if (raw == text) {
        EXPECT_LT(packed->cbuf_size(), raw.size() / 10) << kind;
      }
      // The limit equals the raw size, so data that fits exactly must pass. For the empty input
      // that limit is 0, which means none.
      EXPECT_EQ(vec(c->decompress_buf(packed, kind, raw.size())), raw) << kind;
    }
  }
}

TEST(Compress, CorruptTruncatedOrOversizedDataIsRefused) {
  auto c = load();
  // More than the 64 KiB the growing loops start with. With a limit of 99999, zlib and bzip2 give
  // 65536 bytes in the first round, get room for 100000 in the second and fill it, which is one
  // too many; zstd refuses by the size in its header.
  std::vector<std::uint8_t> raw(100000, 'a');
  for (std::uint32_t kind :
       {COMPRESS_ZLIB, COMPRESS_GZIP, COMPRESS_DEFLATE_RAW, COMPRESS_BZIP2, COMPRESS_ZSTD}) {
    auto packed = vec(c->compress_buf(bytes(raw), kind, 6));
    // A bomb: more than the caller allows.
    EXPECT_THROW(c->decompress_buf(bytes(packed), kind, raw.size() - 1), std::runtime_error) << kind;
    auto cut = packed;
    cut.resize(cut.size() / 2);
    EXPECT_THROW(c->decompress_buf(bytes(cut), kind, 0), std::runtime_error) << kind;
    // Raw deflate has no header to reject these bytes by, so decoding itself must fail.
    std::vector<std::uint8_t> junk(64, 0x5A);
    EXPECT_THROW(c->decompress_buf(bytes(junk), kind, 0), std::runtime_error) << kind;
  }
  // 9 is none of the known kinds, so the call ends in window_bits, which throws.
  EXPECT_THROW(c->compress_buf(bytes(raw), 9, 1), std::runtime_error);
}

// zstd frames as another writer may make them: without their size in the
// header (grown as they are read, still bounded), several in a row, or
// followed by other bytes; only one whole frame is a block.
TEST(Compress, ZstdTakesExactlyOneFrameAndBoundsOneWithoutItsSize) {
  auto c = load();
  std::vector<std::uint8_t> raw(300000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>("<li>item</li>"[i % 13]);
  std::vector<std::uint8_t> unsized(ZSTD_compressBound(raw.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Leaves the content size out of the header, which sends the frame through the streaming loop of
  // unzstd_bytes.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer out{unsized.data(), unsized.size(), 0};
  // 0 means the frame is complete and flushed; the output was sized with ZSTD_compressBound, so
  // one call is enough.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  unsized.resize(out.pos);
  // Makes sure the frame really lacks its size; otherwise the checks below would test the other
  // path.
  ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(vec(c->decompress_buf(bytes(unsized), COMPRESS_ZSTD, raw.size())), raw);
  // With neither a limit nor a declared size, the output simply grows until the frame ends.
  EXPECT_EQ(vec(c->decompress_buf(bytes(unsized), COMPRESS_ZSTD, 0)), raw);
  EXPECT_THROW(c->decompress_buf(bytes(unsized), COMPRESS_ZSTD, raw.size() - 1), std::runtime_error);
  // libzstd stops a frame that records its size at that size by itself; one
  // without a size it would read to its end and leave what follows unread.
  auto sized = vec(c->compress_buf(bytes(raw), COMPRESS_ZSTD, 1));
  for (const auto* frame : {&sized, &unsized}) {
    // Two whole frames hold 600000 bytes, which is just what the larger limit below allows, so the
    // refusal must come from the frame check and not from the limit.
    auto twice = *frame;
    twice.insert(twice.end(), frame->begin(), frame->end());
    auto trailing = *frame;
    trailing.push_back(0);
    for (const auto& bad : {twice, trailing})
      for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{2 * raw.size()}})
        EXPECT_THROW(c->decompress_buf(bytes(bad), COMPRESS_ZSTD, limit), std::runtime_error)
            << (frame == &sized ? "sized" : "unsized") << ", " << bad.size() << " bytes, limit " << limit;
  }
}

// Packages of the update: one gzip stream of one file, unpacked whole or not
// at all (nothing is left at the target when unpacking fails).
TEST(Compress, PackagesRoundTripAndBadOnesLeaveNoFile) {
  auto c = load();
  vorn::testing::TempDir temp;
  const fs::path dir = temp.path();
  auto w = [&](const char* name) { return vorn::from_fs_path(dir / name); };
  auto write = [&](const char* name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << data;
  };
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string raw;
  // Adding i % 3 to a 14-letter text gives a pattern that repeats every 42 bytes, so the package
  // must come out much smaller than the file.
  for (int i = 0; i < 300000; ++i) raw += static_cast<char>("program bytes "[i % 14] + i % 3);
  write("file", raw);
  c->compress_pack_file(w("file"), w("file.bin"));
  EXPECT_LT(fs::file_size(dir / "file.bin"), raw.size() / 4);
  c->compress_unpack_file(w("file.bin"), w("back"), raw.size());
  EXPECT_EQ(read("back"), raw);
  // The same package from memory, without a limit, must give the same file as the one unpacked
  // from disk.
  std::istringstream stream(read("file.bin"));
  c->compress_unpack_stream(stream, w("streamed"), 0);
  EXPECT_EQ(read("streamed"), raw);

  const std::string package = read("file.bin");
  struct Bad {
    const char* what;
    std::string bytes;
    std::uint64_t limit;
  };
  // One case for each check in unpack_stream: the limit is one byte too small, the input ends
  // early, a byte follows the stream, and the header is not gzip.
  const std::vector<Bad> bad = {{"beyond its limit", package, raw.size() - 1},
                                {"truncated", package.substr(0, package.size() / 2), 0},
                                {"trailing bytes", package + "x", 0},
                                {"not a package", std::string(100, 'z'), 0}};
  for (const auto& b : bad) {
    write("bad.bin", b.bytes);
    EXPECT_THROW(c->compress_unpack_file(w("bad.bin"), w("out"), b.limit), std::runtime_error) << b.what;
    // The target is created before the first byte is unpacked, so its absence shows that
    // OutputFile removed it.
    EXPECT_FALSE(fs::exists(dir / "out")) << b.what;
  }
  // The source fails to open before any target is created.
  EXPECT_THROW(c->compress_unpack_file(w("missing.bin"), w("out"), 0), std::runtime_error);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CompressPackage, AFileComesBackWholeAndAnyGzipToolReadsIt) {
  auto c = load();
  vorn::testing::TempDir dir;
  std::string content;
  std::mt19937 rng(11);
  // Each third byte is random and the others are one of four letters. That leaves at least about
  // 300000 bytes after packing, so both the file and its package are larger than one 256 KiB
  // chunk.
  for (int i = 0; i < 600000; ++i) content += static_cast<char>(i % 3 ? 'a' + rng() % 4 : rng());
  std::ofstream(dir / "page.html", std::ios::binary) << content;
  c->compress_file(vorn::from_fs_path(dir / "page.html"), vorn::from_fs_path(dir / "page.html.bin"));
  c->decompress_file(vorn::from_fs_path(dir / "page.html.bin"), vorn::from_fs_path(dir / "back"));
  EXPECT_EQ(read_all(dir / "back"), content);
  EXPECT_LT(fs::file_size(dir / "page.html.bin"), content.size());
  // The package is a plain gzip stream.
  const std::string gz = read_all(dir / "page.html.bin");
  // The buffer method shares no code with unpack_file apart from zlib, so it serves as a second
  // reader of the package.
  auto gunzipped = load()->decompress_buf(std::make_shared<vorn::CVectorBuf>(gz), COMPRESS_GZIP, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gunzipped->cbuf_data()), gunzipped->cbuf_size()), content);
  // Nothing but the target is left beside it.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().find(".tmp-") == std::string::npos;
  EXPECT_EQ(entries, 3u);
}

TEST(CompressPackage, CutCorruptOrLengthenedPackagesLeaveNoTarget) {
  auto c = load();
  vorn::testing::TempDir dir;
  std::ofstream(dir / "a", std::ios::binary) << std::string(100000, 'x') + "tail";
  c->compress_file(vorn::from_fs_path(dir / "a"), vorn::from_fs_path(dir / "a.bin"));
  const std::string package = read_all(dir / "a.bin");
  std::string corrupt = package;
  // A gzip stream ends with four bytes of CRC and four of length, so size - 6 falls in the CRC.
  // The data itself decodes whole, and the failure comes only after output has been produced.
  corrupt[corrupt.size() - 6] ^= 1;  // the CRC
  // The package short of one byte still holds all of its data but an incomplete trailer, so
  // unpack_file must not accept it just because the content came out.
  for (const std::string& bad : {package.substr(0, package.size() / 2), package.substr(0, package.size() - 1),
                                 corrupt, package + "junk", std::string("not a package")}) {
    std::ofstream(dir / "bad.bin", std::ios::binary | std::ios::trunc) << bad;
    EXPECT_THROW(c->decompress_file(vorn::from_fs_path(dir / "bad.bin"), vorn::from_fs_path(dir / "out")),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  std::size_t leftovers = 0;
  // Counts the files that still carry the temporary name after five failed attempts; each should
  // have been unlinked by TempTarget's destructor.
  for (auto& e : fs::directory_iterator(dir.path())) leftovers += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(leftovers, 0u);
  // open_source throws before a temporary file is created.
  EXPECT_THROW(c->compress_file(vorn::from_fs_path(dir / "missing"), vorn::from_fs_path(dir / "m.bin")),
               std::runtime_error);
}

}  // namespace
