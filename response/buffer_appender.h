// BufferAppender: writes response bytes into a connection's output buffer, where the bytes
// still to send end (`length`), growing the buffer in whole KiB when they do not fit. The
// response writer's appends and the listing page's rows go through it; its append calls have
// std::string's shape, so text helpers can write into either.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

class BufferAppender {
 public:
  // Both must outlive the appender; `length` is never greater than buffer.size().
  BufferAppender(std::vector<uint8_t>& buffer, int64_t& length) : buffer_(buffer), length_(length) {}

  void append(std::string_view text) {
    if (!text.empty()) memcpy(Room(text.size()), text.data(), text.size());
  }
  void append(size_t count, char c) {
    if (count != 0) memset(Room(count), c, count);
  }
  int64_t size() const { return length_; }

  // Room for up to `n` more bytes for a reader to fill (the buffer grows to just fit them);
  // Commit then counts the first `written` of them.
  uint8_t* Reserve(size_t n) {
    const size_t at = static_cast<size_t>(length_);
    if (at + n > buffer_.size()) buffer_.resize(at + n);
    return buffer_.data() + at;
  }
  void Commit(size_t written) { length_ += static_cast<int64_t>(written); }

 private:
  // Where the next `n` bytes go; counts them as written.
  uint8_t* Room(size_t n) {
    const size_t at = static_cast<size_t>(length_);
    if (at + n > buffer_.size()) buffer_.resize(at + (n / 1024 + 1) * 1024);
    length_ += static_cast<int64_t>(n);
    return buffer_.data() + at;
  }

  std::vector<uint8_t>& buffer_;
  int64_t& length_;
};
