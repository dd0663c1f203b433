// RequestReader: the request head as it arrives, in the push-parser style. Each receive's
// bytes are handed to Consume, which cuts them into lines (a CR dropped wherever it stands,
// an LF ending the line), has each non-empty line parsed into the request record, and stops
// after the empty line that ends the head; the line being assembled survives from one
// receive to the next. A line over kMaxLineLength or a head over kMaxHeadLength stops the
// reading with head_too_large set, to be answered with 400.
//
// It holds no socket and no buffer of its own; the exchange owns one per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.h"

// Tuning constants; the bytes on the wire do not depend on them.
constexpr size_t kMaxLineLength = 8 * 1024;   // a longer request or header line: 400
constexpr size_t kMaxHeadLength = 64 * 1024;  // a longer head: 400

class RequestReader {
 public:
  enum class Stage : uint8_t { kRequestLine, kHeaders, kEnded };

  // Takes the head's bytes from data[0, size): returns how many it took, all of them unless
  // the head ended (stage() is then kEnded, and what follows is the start of the body) or
  // went past a limit. Only before the head has ended or gone past a limit.
  size_t Consume(const uint8_t* data, size_t size, CRequest& request);
  Stage stage() const { return stage_; }

  // Takes bytes of data[position, end) into `line`; true when a line feed completed the line
  // (position then stands after it).
  bool ExtractLine(const uint8_t* data, size_t end, size_t& position);
  // Parses `line` as the request line (in kRequestLine, which it leaves for kHeaders) or as a
  // header line into `request`; empties `line`.
  void HandleLine(CRequest& request);
  // Reads Content-Length into the request; true when the header is present and not empty.
  static bool FindContentLength(CRequest& request);

  std::string line;             // the line being assembled
  size_t head_length = 0;       // bytes of the request head seen so far
  bool head_too_large = false;  // a line or the head went past its limit: answer 400

 private:
  Stage stage_ = Stage::kRequestLine;
};

// Undoes the percent-encoding of a URL path.
std::string DecodeUrl(std::string_view text);
