// CUploadPart: reads a multipart/form-data body as it arrives, one receive at a time. It skips
// the preamble and any parts without a file name (text fields sent before the file), reads
// the head of the first part whose content-disposition header carries a file name and takes
// that name, then passes on the part's content and stops at the delimiter line that ends it.
// It reads each receive's bytes where they lie, without changing them, and hands the content
// to a sink as it finds it. std::span<const uint8_t> that a later receive may still turn into the start of that
// delimiter line are held back in a short tail of its own, so the content passed on is the
// same wherever the receive edges fall. No files, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where a part's content goes, in order, as the parser finds it.
class ContentSink {
 public:
  // The next `size` bytes of content; valid during the call only.
  virtual void Write(const uint8_t* data, size_t size) = 0;

 protected:
  ~ContentSink() = default;
};

// The ";"-separated parameters of a header value, front to back: `piece` gets the text before
// the next ";" and `rest` keeps what follows it; false once `rest` is empty. With
// `quotes_hold_separators`, a ";" between double quotes belongs to the piece.
bool CutParameter(std::string_view& rest, std::string_view& piece, bool quotes_hold_separators);

class CUploadPart {
 public:
  // A head line (preamble included) longer than this many bytes before its LF, or a head
  // longer than kMaxHeadLength bytes up to the end of its empty line, fails ParseHead.
  static constexpr size_t kMaxHeadLineLength = 8 * 1024;
  static constexpr size_t kMaxHeadLength = 64 * 1024;
  // Parts without a file name before the file's part, heads and contents together, may take
  // this many bytes; more fails ParseHead.
  static constexpr size_t kMaxSkippedLength = 64 * 1024;
  // A delimiter line holds at most boundary.size() + kDelimiterSlack bytes before its LF
  // (CRs counted): room for the hyphens and padding around the boundary. A longer line is
  // never a delimiter line, which is what lets content without line feeds go out at once.
  static constexpr size_t kDelimiterSlack = 16;

  explicit CUploadPart(std::string boundary);

  // ---- Reading a body receive by receive (what the upload reception calls)
  //
  // Call ParseHead with each receive's bytes while head_done is false, then CutAtDelimiter with
  // the rest of that receive and each later one until complete is set. Stop at complete, or
  // at the first false.

  // Reads the preamble, the first delimiter line and the parts up to and including the head
  // of the first part whose content-disposition has a "filename=" parameter, across as many
  // receives as they take; the parts before it are dropped. Returns false only on failure: a
  // head line or the head over its limit, the skipped parts over theirs, a closing delimiter
  // line before such a part, or a file name that is empty, starts with "." or holds a
  // control byte (0x00-0x1F, 0x7F); the object is then of no further use. On true with
  // head_done still false, `bytes` were taken whole into the head: hand over the next
  // receive. On true with head_done set, file_name is set and `used` tells where the head
  // ended: bytes[used...] is the start of the content, for CutAtDelimiter.
  bool ParseHead(std::span<const uint8_t> bytes, size_t& used);
  // Requires head_done. Reads `bytes` as the part's content, after the bytes held back from
  // earlier calls, and writes to `sink` those that are certainly content, in order; the
  // bytes that the next call may yet turn into the line break and line of the delimiter are
  // held back. When the delimiter line is complete, the content ends before the line break
  // that precedes it, complete is set and the held bytes are dropped. Once complete, nothing
  // more is written.
  void CutAtDelimiter(std::span<const uint8_t> bytes, ContentSink& sink);
  // Requires head_done. The body has ended, and with it its last line: a held line that is
  // the delimiter line counts as complete (a closing delimiter line may come without the line
  // break after it), which sets complete. The held bytes are dropped either way; without
  // complete the body was not a whole upload.
  void EndOfBody();
  // std::span<const uint8_t> held back so far: at most one short line and the line break before it, so never
  // more than boundary.size() + kDelimiterSlack + 2. They are content only if the body goes
  // on without a delimiter line; a body that ends before complete is not a whole upload.
  size_t HeldLength() const { return held.size(); }

  // Value stored for a header of the first part, looked up without regard to ASCII case;
  // empty when absent.
  std::string HeaderValue(std::string_view name) const;
  // Whether a complete line with this text (CRs dropped) and `length` bytes before its LF
  // (CRs counted) is a delimiter line: it opens with "--" and the boundary, byte for byte,
  // followed by nothing, by "--", or by white space (after either), and is not longer than
  // the limit above. A line that holds the boundary anywhere else is content.
  bool IsDelimiterLine(std::string_view text, size_t length) const;

  std::string file_name;  // set when ParseHead finishes the file part's head with true
  std::string refused_name;  // the name ParseHead failed on, when it refused one
  int32_t complete = 0;   // the delimiter line after the content has been seen
  std::string boundary;
  std::map<std::string, std::string> headers;  // the part being read: lower-cased name -> value
  bool head_done = false;  // the head is read; what follows is content

 private:
  enum class Delimiter { kNone, kPart, kClose };  // kClose: "--" after the boundary

  bool Fail();
  Delimiter KindOfLine(std::string_view text, size_t length) const;
  // Reads `bytes` as content after the held ones, as CutAtDelimiter does, writing what is
  // certainly content to `sink` (dropped when it is null). When a delimiter line ends in
  // `bytes`, returns its kind with `line_end` past its LF in `bytes`, holding nothing;
  // otherwise holds what may still turn into one.
  Delimiter ScanContent(std::span<const uint8_t> bytes, ContentSink* sink, size_t& line_end);
  // Writes the first `cut` bytes of the held ones followed by `bytes` to `sink`.
  void Release(size_t cut, std::span<const uint8_t> bytes, ContentSink* sink);

  bool failed = false;
  // Head reading: the unfinished line carried over from the previous chunk.
  std::string head_line;
  size_t head_line_length = 0;  // its bytes so far, CRs counted
  size_t head_length = 0;       // bytes of the preamble and the head so far
  size_t part_start_length = 0;  // head_length where the current part's head began
  int32_t delimiters_seen = 0;
  bool skipping = false;      // in the content of a part without a file name
  size_t skipped_length = 0;  // bytes of skipped parts so far
  // Content reading: the current line and the bytes not released yet.
  std::string line_text;     // kept only while the line may still be a delimiter line
  size_t line_length = 0;    // bytes of the current line so far, CRs counted
  bool line_candidate = true;
  std::vector<uint8_t> held;
};
