// Whole-buffer compression: zlib (zlib, gzip and raw deflate streams), bzip2
// and zstd.
#include "vorn/compress.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "package.h"
#include "vorn/global_cls.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace {

// zlib's window bits select the stream's wrapping.
int window_bits(std::uint32_t kind) {
  // 15 asks for the largest window, 32 KiB; adding 16 selects the gzip wrapping and a negative
  // value drops header and checksum. An unknown kind throws while the arguments of the init call
  // are worked out, so no stream has been set up yet.
  switch (kind) {
    case COMPRESS_ZLIB:
      return 15;
    case COMPRESS_GZIP:
      return 15 + 16;
    case COMPRESS_DEFLATE_RAW:
      return -15;
    default:
      throw std::runtime_error("[compress] unknown algorithm " + std::to_string(kind));
  }
}

// Packs in a single deflate call, which works because the output has room for the worst case from
// the start.
std::vector<std::uint8_t> deflate_bytes(const std::uint8_t* in, std::size_t size, std::uint32_t kind,
                                        int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits(kind), 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("[compress] deflate init failed");
  // deflateBound depends on the level and wrapping, so it has to come after deflateInit2. With
  // less room Z_FINISH could stop short of Z_STREAM_END, which is treated as a failure below.
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(size)) + 32);
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("[compress] deflate failed");
  out.resize(produced);
  return out;
}

// Grows the output as needed, never beyond limit.
std::vector<std::uint8_t> inflate_bytes(const std::uint8_t* in, std::size_t size, std::uint32_t kind,
                                        std::uint64_t limit) {
  // The loop hands inflate a larger output each round until the stream ends, the input runs out or
  // the limit is passed; what went wrong is decided after inflateEnd, so those ways out release
  // the state first.
  z_stream zs{};
  if (inflateInit2(&zs, window_bits(kind)) != Z_OK)
    throw std::runtime_error("[compress] inflate init failed");
  std::vector<std::uint8_t> out;
  std::size_t step = std::max<std::size_t>(size * 4, 64 * 1024);
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t have = out.size();
    std::size_t want = have + step;
    // One byte more than the limit tells data that fits exactly from data that is too long. With a
    // limit of 100 the room is 101: a stream of 100 bytes can still reach its end, one of 101 or
    // more fills the extra byte and is refused.
    if (limit && want > limit) want = static_cast<std::size_t>(limit) + 1;
    if (want <= have) break;
    out.resize(want);
    zs.next_out = out.data() + have;
    zs.avail_out = static_cast<uInt>(want - have);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts the vector back to what was really produced, since its size is both the write position
    // of the next round and the value compared with the limit.
    out.resize(zs.total_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR says only that no progress was possible in this call, so it is left to the
    // checks below. Z_NEED_DICT counts as corrupt, as no dictionary is ever supplied.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      throw std::runtime_error("[compress] corrupt data");
    }
    if (limit && out.size() > limit) break;
    // No progress and no input left means the stream was cut; rc is not Z_STREAM_END, so the check
    // after the loop throws.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (limit && out.size() > limit) throw std::runtime_error("[compress] data inflates beyond its limit");
  if (rc != Z_STREAM_END) throw std::runtime_error("[compress] truncated data");
  return out;
}

std::vector<std::uint8_t> bzip2_bytes(const std::uint8_t* in, std::size_t size, int level) {
  // Block size in units of 100 kB. 0 and anything above 9 become 9, as does a level that turned
  // negative in the cast made by the caller.
  int block = level >= 1 && level <= 9 ? level : 9;
  // The worst case bzip2 documents is one percent more than the input plus 600 bytes: 1000 bytes
  // get 1000 + 10 + 600 = 1610. The call reads out_len as the capacity and overwrites it with the
  // size written.
  unsigned int out_len = static_cast<unsigned int>(size + size / 100 + 600);
  std::vector<std::uint8_t> out(out_len);
  char none = 0;  // bzip2 refuses a null source even for no bytes
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len,
                                    size ? const_cast<char*>(reinterpret_cast<const char*>(in)) : &none,
                                    static_cast<unsigned int>(size), block, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("[compress] bzip2 failed");
  out.resize(out_len);
  return out;
}

std::vector<std::uint8_t> bunzip2_bytes(const std::uint8_t* in, std::size_t size, std::uint64_t limit) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) throw std::runtime_error("[compress] bzip2 init failed");
  std::vector<std::uint8_t> out;
  std::size_t step = std::max<std::size_t>(size * 4, 64 * 1024);
  bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  bs.avail_in = static_cast<unsigned int>(size);
  int rc = BZ_OK;
  for (;;) {
    std::size_t have = out.size();
    std::size_t want = have + step;
    // As in inflate_bytes, one byte past the limit is enough to notice that there is too much
    // data.
    if (limit && want > limit) want = static_cast<std::size_t>(limit) + 1;
    if (want <= have) break;
    out.resize(want);
    bs.next_out = reinterpret_cast<char*>(out.data() + have);
    bs.avail_out = static_cast<unsigned int>(want - have);
    rc = BZ2_bzDecompress(&bs);
    out.resize(want - bs.avail_out);
    if (rc == BZ_STREAM_END) break;
    // Input used up with output room to spare means the decoder has nothing more to give, so the
    // stream is cut. If the output is full it may still hold data, and another round is needed.
    if (rc != BZ_OK || (bs.avail_in == 0 && bs.avail_out != 0)) break;
    if (limit && out.size() > limit) break;
  }
  BZ2_bzDecompressEnd(&bs);
  if (limit && out.size() > limit) throw std::runtime_error("[compress] data inflates beyond its limit");
  if (rc != BZ_STREAM_END) throw std::runtime_error("[compress] corrupt data");
  return out;
}

// A context per thread: making one costs more than packing a small block.
struct ZstdContexts {
  ZSTD_CCtx* pack = ZSTD_createCCtx();
  ZSTD_DCtx* unpack = ZSTD_createDCtx();
  // Runs when the thread ends. Freeing a null context is allowed, so a half-failed construction
  // needs no special case.
  ~ZstdContexts() {
    ZSTD_freeCCtx(pack);
    ZSTD_freeDCtx(unpack);
  }
};

ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts contexts;
  // The create calls report failure by returning null, so it is checked here on each use. The
  // contexts are made once per thread: a thread where that failed gets the exception on each later
  // call too.
  if (!contexts.pack || !contexts.unpack) throw std::runtime_error("[compress] zstd init failed");
  return contexts;
}

// One frame, its content size in its header (level 0: zstd's default).
std::vector<std::uint8_t> zstd_bytes(const std::uint8_t* in, std::size_t size, int level) {
  // zstd_bytes lowers a level that is too high to the library's maximum. Negative levels would
  // pass through, but compress_buf does not produce them.
  level = std::min(level, ZSTD_maxCLevel());
  std::vector<std::uint8_t> out(ZSTD_compressBound(size));
  const std::size_t n = ZSTD_compressCCtx(zstd_contexts().pack, out.data(), out.size(), in, size, level);
  if (ZSTD_isError(n))
    throw std::runtime_error(std::string("[compress] zstd failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Exactly one frame. A size its header gives is checked against the limit
// before anything is made room for; a frame without one grows as it goes.
std::vector<std::uint8_t> unzstd_bytes(const std::uint8_t* in, std::size_t size, std::uint64_t limit) {
  // Finds the end of the first frame from its block headers, without unpacking. A cut frame gives
  // an error; a second frame or a stray byte makes the frame shorter than size, and both are
  // refused.
  const std::size_t frame = ZSTD_findFrameCompressedSize(in, size);
  if (ZSTD_isError(frame) || frame != size) throw std::runtime_error("[compress] corrupt data");
  const unsigned long long declared = ZSTD_getFrameContentSize(in, size);
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw std::runtime_error("[compress] corrupt data");
  ZSTD_DCtx* dctx = zstd_contexts().unpack;
  // The context outlives the call, and an earlier one may have thrown in the middle of a frame.
  // Without the reset the streaming loop could carry on from that old state.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  std::vector<std::uint8_t> out;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (limit && declared > limit) throw std::runtime_error("[compress] data inflates beyond its limit");
    // Without a limit a header alone could ask for any size: room grows with the output.
    if (limit || declared <= 64u * size + (1u << 20)) {
      // Without a limit, a frame of 1000 bytes gets its room at once up to 64 * 1000 + 1048576 =
      // 1112576 bytes; one that declares more goes through the growing loop below.
      out.resize(static_cast<std::size_t>(declared));
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), in, size);
      if (ZSTD_isError(n) || n != declared) throw std::runtime_error("[compress] corrupt data");
      return out;
    }
  }
  ZSTD_inBuffer src{in, size, 0};
  const std::size_t step = std::max<std::size_t>(size * 4, 64 * 1024);
  for (;;) {
    const std::size_t have = out.size();
    std::size_t want = have + step;
    if (limit && want > limit) want = static_cast<std::size_t>(limit) + 1;
    if (want <= have) throw std::runtime_error("[compress] data inflates beyond its limit");
    out.resize(want);
    // The position starts at have, so new output is appended and dst.pos afterwards is the total
    // size.
    ZSTD_outBuffer dst{out.data(), out.size(), have};
    const std::size_t rc = ZSTD_decompressStream(dctx, &dst, &src);
    out.resize(dst.pos);
    if (ZSTD_isError(rc)) throw std::runtime_error("[compress] corrupt data");
    if (limit && out.size() > limit) throw std::runtime_error("[compress] data inflates beyond its limit");
    // Zero means the frame is fully decoded and flushed. Since the frame was found to span the
    // whole input, nothing can follow it.
    if (rc == 0) return out;
    if (src.pos == src.size && dst.pos < dst.size) throw std::runtime_error("[compress] truncated data");
  }
}

// Streams of a package: gzip, so that the standard tools read and make them too.
constexpr int kPackageWindowBits = 15 + 16;
// Read and write buffers have this size, so the memory used for a package does not grow with the
// file.
constexpr std::size_t kChunk = 64 * 1024;

// Writes the output file; removes what it wrote when it fails.
class OutputFile {
 public:
  // Opens the target itself, so an older file there is emptied at once. If opening fails the
  // destructor does not run, and nothing is removed.
  explicit OutputFile(const std::wstring& path) : path_(vorn::to_fs_path(path)) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("[compress] cannot create " + path_.string());
  }
  ~OutputFile() {
    if (done_) return;
    // Closed first so that no buffered data is written after the removal. The error_code overload
    // keeps the destructor from throwing while another exception is on its way.
    out_.close();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  void write(const std::uint8_t* p, std::size_t n) {
    out_.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out_) throw std::runtime_error("[compress] cannot write " + path_.string());
  }
  void finish() {
    // Closing flushes what the stream still buffers, so a full disk may show up only here. done_
    // is set after that check; until then the destructor removes the file.
    out_.close();
    if (!out_) throw std::runtime_error("[compress] cannot write " + path_.string());
    done_ = true;
  }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  bool done_ = false;
};

void pack_stream(std::istream& in, OutputFile& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kPackageWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("[compress] deflate init failed");
  // The pointer owns no memory: the stream lives on the stack and the deleter just calls
  // deflateEnd, also when a read or write throws.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  std::vector<std::uint8_t> inbuf(kChunk), outbuf(kChunk);
  int flush = Z_NO_FLUSH;
  do {
    // The last read normally sets the fail bit together with the end of file, so only bad() counts
    // as an error.
    in.read(reinterpret_cast<char*>(inbuf.data()), static_cast<std::streamsize>(inbuf.size()));
    if (in.bad()) throw std::runtime_error("[compress] cannot read the file to pack");
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(in.gcount());
    // A file of exactly 65536 bytes fills the first read without reaching the end; the second read
    // brings 0 bytes and the end, and Z_FINISH then runs without input. An empty file takes that
    // path at once and still becomes a valid gzip stream.
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      // A full output buffer means more may be waiting, hence the inner loop. If the output was
      // filled exactly, the extra call returns Z_BUF_ERROR with nothing written, so only
      // Z_STREAM_ERROR is fatal.
      if (deflate(&zs, flush) == Z_STREAM_ERROR) throw std::runtime_error("[compress] deflate failed");
      out.write(outbuf.data(), outbuf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
}

void unpack_stream(std::istream& in, OutputFile& out, std::uint64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, kPackageWindowBits) != Z_OK) throw std::runtime_error("[compress] inflate init failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::vector<std::uint8_t> inbuf(kChunk), outbuf(kChunk);
  std::uint64_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    in.read(reinterpret_cast<char*>(inbuf.data()), static_cast<std::streamsize>(inbuf.size()));
    if (in.bad()) throw std::runtime_error("[compress] cannot read the package");
    // The stream has not ended yet, so an empty read means the package was cut.
    if (in.gcount() == 0) throw std::runtime_error("[compress] truncated package");
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(in.gcount());
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw std::runtime_error("[compress] corrupt package");
      const std::size_t n = outbuf.size() - zs.avail_out;
      produced += n;
      // Checked before the write, so the file on disk does not grow beyond the limit.
      if (limit && produced > limit) throw std::runtime_error("[compress] package unpacks beyond its limit");
      out.write(outbuf.data(), n);
    } while (zs.avail_out == 0 && rc != Z_STREAM_END);
  }
  // One file per package: bytes after its stream are not part of it.
  if (zs.avail_in != 0 || in.peek() != std::char_traits<char>::eof())
    throw std::runtime_error("[compress] trailing bytes after the package");
}

std::ifstream open_input(const std::wstring& path) {
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("[compress] cannot open " + vorn::to_utf8(path));
  return in;
}

}  // namespace

// Chooses the algorithm for buffers and offers two ways to handle files, both gzip. The pack and
// unpack methods stream into the target directly and can bound the output; compress_file and
// decompress_file go through package.h, which writes a temporary file and renames it. The class
// declares no fields; the only state kept between calls is the zstd contexts of each thread.
class CCompressImpl : public global_cls_base<CCompressImpl>, public CCompress {
 public:
  explicit CCompressImpl(const CGlobalClsPtr&) {}

  // A null buffer is packed as an empty one.
  CBufPtr compress_buf(const CBufPtr& raw, std::uint32_t kind, std::uint32_t level) override {
    const std::uint8_t* in = raw ? raw->cbuf_data() : nullptr;
    std::size_t size = raw ? raw->cbuf_size() : 0;
    if (kind == COMPRESS_BZIP2) return std::make_shared<vorn::CVectorBuf>(bzip2_bytes(in, size, int(level)));
    // The cap comes before the cast so that a huge unsigned level cannot turn negative, which zstd
    // would take as one of its fast levels.
    if (kind == COMPRESS_ZSTD)
      return std::make_shared<vorn::CVectorBuf>(
          zstd_bytes(in, size, static_cast<int>(std::min(level, 1000u))));
    // 0 and anything above 9 select zlib's default, so level 0 here does not mean storing without
    // compression.
    int zlevel = level == 0 || level > 9 ? Z_DEFAULT_COMPRESSION : static_cast<int>(level);
    return std::make_shared<vorn::CVectorBuf>(deflate_bytes(in, size, kind, zlevel));
  }

  // A limit of 0 means no limit. Kinds other than bzip2 and zstd go to inflate_bytes, where
  // window_bits throws for an unknown one.
  CBufPtr decompress_buf(const CBufPtr& payload, std::uint32_t kind, std::uint64_t limit) override {
    const std::uint8_t* in = payload ? payload->cbuf_data() : nullptr;
    std::size_t size = payload ? payload->cbuf_size() : 0;
    if (kind == COMPRESS_BZIP2) return std::make_shared<vorn::CVectorBuf>(bunzip2_bytes(in, size, limit));
    if (kind == COMPRESS_ZSTD) return std::make_shared<vorn::CVectorBuf>(unzstd_bytes(in, size, limit));
    return std::make_shared<vorn::CVectorBuf>(inflate_bytes(in, size, kind, limit));
  }

  void compress_pack_file(const std::wstring& from, const std::wstring& to) override {
    // The source is opened before the target, so a missing source leaves an existing target
    // untouched.
    std::ifstream in = open_input(from);
    OutputFile out(to);
    pack_stream(in, out);
    out.finish();
  }

  void compress_unpack_file(const std::wstring& from, const std::wstring& to, std::uint64_t limit) override {
    std::ifstream in = open_input(from);
    compress_unpack_stream(in, to, limit);
  }

  void compress_unpack_stream(std::istream& in, const std::wstring& to, std::uint64_t limit) override {
    // Reads from the current position of the caller's stream and requires the package to be the
    // last thing in it.
    OutputFile out(to);
    unpack_stream(in, out, limit);
    out.finish();
  }
  void compress_file(const std::wstring& from, const std::wstring& to) override {
    vorn::compress::pack_file(vorn::to_fs_path(from), vorn::to_fs_path(to));
  }
  void decompress_file(const std::wstring& from, const std::wstring& to) override {
    vorn::compress::unpack_file(vorn::to_fs_path(from), vorn::to_fs_path(to));
  }
};

VORN_PLUGIN_INIT(CCompressImpl, CCompress, set_compress)
