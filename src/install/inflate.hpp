#pragma once
// Raw Deflate decompression and CRC-32 for the ZIP reader, from the library the build picked:
// ISA-L where it builds (about three times zlib's inflate on one core), zlib elsewhere
// (the Windows build: there is no mingw ISA-L to link).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vesk {

class RawInflater {
 public:
  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  bool ready() const;

  enum class State { more, end, damaged, no_memory };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    State state = State::more;
  };
  // Takes what it can of in and writes what it can into out (which is not empty). end: the
  // stream's final block is done and all of its output handed out.
  Step run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ZIP CRC-32 (reflected IEEE polynomial, zlib's crc32 values), continued from crc.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// "ISA-L" or "zlib".
std::string_view inflate_library();

}  // namespace vesk
