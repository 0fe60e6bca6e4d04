#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "vorn/api.h"

// A hash text as crypto_hash_file gives it, or none. Lower-case hex of up to
// 64 digits (every digest the tree makes) is held as its bytes within the
// object; any other text on the heap.
class VORN_API CNodeHash {
 public:
  CNodeHash() noexcept : kind_(kNone), size_(0), bytes_{} {}
  explicit CNodeHash(const std::string& text) : CNodeHash() { assign(text); }
  CNodeHash(const CNodeHash& other) : CNodeHash() { *this = other; }
  CNodeHash(CNodeHash&& other) noexcept : CNodeHash() { swap(other); }
  CNodeHash& operator=(const CNodeHash& other) {
    if (this == &other) return *this;
    if (other.kind_ == kText) {
      assign(*other.text_ptr());
    } else {
      reset();
      kind_ = other.kind_;
      size_ = other.size_;
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
    return *this;
  }
  CNodeHash& operator=(CNodeHash&& other) noexcept {
    CNodeHash gone(std::move(*this));
    swap(other);
    return *this;
  }
  ~CNodeHash() { reset(); }

  void assign(const std::string& text) {
    reset();
    if (text.empty()) {
      kind_ = kEmpty;
      return;
    }
    if (text.size() % 2 == 0 && text.size() <= 2 * sizeof bytes_) {
      std::uint8_t bytes[sizeof bytes_];
      bool hex = true;
      for (std::size_t i = 0; hex && i < text.size(); ++i) {
        const int digit = hex_digit(text[i]);
        hex = digit >= 0;
        if (i % 2 == 0)
          bytes[i / 2] = static_cast<std::uint8_t>(digit << 4);
        else
          bytes[i / 2] |= static_cast<std::uint8_t>(digit);
      }
      if (hex) {
        kind_ = kDigest;
        size_ = static_cast<std::uint8_t>(text.size() / 2);
        std::memcpy(bytes_, bytes, size_);
        return;
      }
    }
    set_text_ptr(new std::string(text));
    kind_ = kText;
  }
  void reset() noexcept {
    if (kind_ == kText) delete text_ptr();
    kind_ = kNone;
    size_ = 0;
    std::memset(bytes_, 0, sizeof bytes_);
  }
  void swap(CNodeHash& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(size_, other.size_);
    std::uint8_t bytes[sizeof bytes_];
    std::memcpy(bytes, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, bytes, sizeof bytes_);
  }

  // Some hash text, empty or not.
  explicit operator bool() const noexcept { return kind_ != kNone; }
  // No text, or none at all.
  bool empty() const noexcept { return kind_ == kNone || kind_ == kEmpty || (kind_ == kText && text_ptr()->empty()); }
  // The text; empty for none.
  std::string text() const {
    if (kind_ == kText) return *text_ptr();
    static const char digits[] = "0123456789abcdef";
    std::string out(std::size_t{size_} * 2, '\0');
    for (std::size_t i = 0; i < size_; ++i) {
      out[2 * i] = digits[bytes_[i] >> 4];
      out[2 * i + 1] = digits[bytes_[i] & 15];
    }
    return out;
  }
  bool operator==(const CNodeHash& other) const noexcept {
    if (kind_ != other.kind_) return false;
    if (kind_ == kText) return *text_ptr() == *other.text_ptr();
    return size_ == other.size_ && std::memcmp(bytes_, other.bytes_, size_) == 0;
  }
  std::size_t hash_code() const noexcept {
    if (kind_ == kText) return std::hash<std::string>()(*text_ptr());
    std::size_t code = 0;
    std::memcpy(&code, bytes_, sizeof code);
    return code ^ size_;
  }

 private:
  static int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  // Any other text's pointer is kept in the bytes: the object then needs no
  // alignment of its own, and the node it sits in packs it with its flags.
  std::string* text_ptr() const noexcept {
    std::string* text;
    std::memcpy(&text, bytes_, sizeof text);
    return text;
  }
  void set_text_ptr(std::string* text) noexcept { std::memcpy(bytes_, &text, sizeof text); }

  enum : std::uint8_t { kNone, kEmpty, kDigest, kText };
  std::uint8_t kind_;
  std::uint8_t size_;
  std::uint8_t bytes_[32];
};
