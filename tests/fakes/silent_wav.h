/*
 * Writes the file front to back; the sample byte count is worked out first because both size
 * fields come before the samples.
 */
#pragma once
// A WAV file of silence for the sound player's tests: 16-bit stereo at 22,050 Hz.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::testing {

inline void write_silent_wav(const std::filesystem::path& file, double seconds) {
  const std::uint32_t rate = 22050, channels = 2, bits = 16;
  // The cast drops a partial frame: 0.5 s gives 11025 frames, and 11025 * 2 * 16 / 8 = 44100
  // bytes.
  const std::uint32_t data = static_cast<std::uint32_t>(rate * seconds) * channels * bits / 8;
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  // 36 is what follows this field ahead of the samples: 4 + 24 + 8 bytes.
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  out << "data";
  u32(data);
  out << std::string(data, '\0');
}

}  // namespace vorn::testing
