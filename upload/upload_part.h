// CUploadPart: reads a multipart/form-data body as it arrives, one receive at a time, part
// after part. It skips the preamble and the parts without a file name (text fields, the
// submit button's field), reads the head of each part whose content-disposition header
// carries a file name and takes that name, passes on that part's content and stops at the
// delimiter line that ends it; the next part's head is read after it, until the closing
// delimiter line ends the form. It reads each receive's bytes where they lie, without changing
// them, and hands the content to a sink as it finds it. Bytes that a later receive may still
// turn into the start of the delimiter line are held back in a short tail of its own, so the
// content passed on is the same wherever the receive edges fall. No files, no sockets.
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
  // A head line (preamble included) longer than this many bytes before its LF, or a preamble
  // or a part's head longer than kMaxHeadLength bytes up to the end of its empty line, fails
  // ParseHead.
  static constexpr size_t kMaxHeadLineLength = 8 * 1024;
  static constexpr size_t kMaxHeadLength = 64 * 1024;
  // Parts without a file name before the form's first file part, heads and contents together,
  // may take this many bytes; more fails ParseHead. (After a file part they are only dropped.)
  static constexpr size_t kMaxSkippedLength = 64 * 1024;
  // A delimiter line holds at most boundary.size() + kDelimiterSlack bytes before its LF
  // (CRs counted): room for the hyphens and padding around the boundary. A longer line is
  // never a delimiter line, which is what lets content without line feeds go out at once.
  static constexpr size_t kDelimiterSlack = 16;

  explicit CUploadPart(std::string boundary);

  // ---- Reading a body receive by receive (what the upload reception calls)
  //
  // For each file part: ParseHead with each receive's bytes while head_done is false, then
  // CutAtDelimiter with the rest of that receive and each later one until complete is set;
  // then, unless closed, NextPart, and ParseHead again with the bytes after the delimiter
  // line. Stop at closed, or at the first false.

  // Reads the preamble (before the first part), the delimiter line and the parts up to and
  // including the head of the next part whose content-disposition has a non-empty
  // "filename=" parameter, across as many receives as they take; the parts before it are
  // dropped. Returns false only on failure: a head line or a head over its limit, or the
  // skipped parts before the first file part over theirs; the object is then of no further
  // use. On true, `used` tells how many of `bytes` it read:
  //  - head_done: a file part's head is read: file_name holds the name to store it under, or
  //    is empty and refused_name holds the name we refuse (nothing left once its folders are
  //    cut, a leading ".", a control byte 0x00-0x1F or 0x7F), whose content is still read, to
  //    be dropped; bytes[used...] is the start of the content, for CutAtDelimiter. complete
  //    is already set when the head ended at the delimiter line (a part with no content);
  //  - closed: the closing delimiter line came first: the form has no further file part;
  //  - neither: all of `bytes` was read: hand over the next receive.
  bool ParseHead(std::span<const uint8_t> bytes, size_t& used);
  // Requires head_done. Reads `bytes` as the part's content, after the bytes held back from
  // earlier calls, and writes to `sink` those that are certainly content, in order; the
  // bytes that the next call may yet turn into the line break and line of the delimiter are
  // held back. When the delimiter line is complete, the content ends before the line break
  // that precedes it, complete is set (closed too for the closing line) and the held bytes
  // are dropped. Returns how many of `bytes` it read: all of them, or those up to and
  // including the delimiter line's LF. Once complete, nothing more is read or written.
  size_t CutAtDelimiter(std::span<const uint8_t> bytes, ContentSink& sink);
  // Requires complete and not closed. Forgets the part, so that ParseHead reads the head of
  // the part that the delimiter line has opened.
  void NextPart();
  // The body has ended, and with it its last line: a held line that is a delimiter line
  // counts as complete (a closing delimiter line may come without the line break after it).
  // In a file part's content it sets complete (and closed for the closing line); elsewhere
  // the closing line sets closed. The held bytes are dropped either way; without closed the
  // body was not a whole form.
  void EndOfBody();
  // Bytes held back so far: at most one short line and the line break before it, so never
  // more than boundary.size() + kDelimiterSlack + 2. They are content only if the body goes
  // on without a delimiter line; a body that ends before complete is not a whole upload.
  size_t HeldLength() const { return held.size(); }

  // Value stored for a header of the part being read, looked up without regard to ASCII
  // case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
  // Whether a complete line with this text (CRs dropped) and `length` bytes before its LF
  // (CRs counted) is a delimiter line: it opens with "--" and the boundary, byte for byte,
  // followed by nothing, by "--", or by white space (after either), and is not longer than
  // the limit above. A line that holds the boundary anywhere else is content.
  bool IsDelimiterLine(std::string_view text, size_t length) const;

  std::string file_name;     // the file part's name to store it under; empty when refused
  std::string refused_name;  // the name sent, when the file part's name is refused
  int32_t complete = 0;      // the delimiter line after the file part's content has been seen
  bool closed = false;       // the closing delimiter line has been seen: the form has ended
  std::string boundary;
  std::map<std::string, std::string> headers;  // the part being read: lower-cased name -> value
  bool head_done = false;  // the file part's head is read; what follows is its content

 private:
  enum class Delimiter { kNone, kPart, kClose };  // kClose: "--" after the boundary

  bool Fail();
  // A delimiter line has opened a part: its head comes next.
  void StartPart();
  Delimiter KindOfLine(std::string_view text, size_t length) const;
  // The kind of the head line read so far, its trailing CRs taken off.
  Delimiter HeadLineKind() const;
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
  size_t head_length = 0;       // bytes of the preamble, or of the current part's head, so far
  bool in_part = false;         // past the preamble
  bool file_seen = false;       // a file part's head has been read
  bool skipping = false;        // in the content of a part without a file name
  size_t skipped_length = 0;    // bytes of skipped parts before the first file part
  // Content reading: the current line and the bytes not released yet.
  std::string line_text;     // kept only while the line may still be a delimiter line
  size_t line_length = 0;    // bytes of the current line so far, CRs counted
  bool line_candidate = true;
  std::vector<uint8_t> held;
};
