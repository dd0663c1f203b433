// BodySource: what follows an answer's head on the wire. A source either makes its bytes as
// it goes, appending them to the connection's send buffer piece by piece (a listing's
// batches), or names the rest of an open file that the connection may send from the file
// itself (sendfile); a source that can do both lets a transport that must see every byte
// read them through Fill. An answer with nothing after its head (HEAD, errors, 304) has no
// source at all, so a new kind of body is one new source and the connection's send step
// stays "send what is buffered, ask the source for more, pace".
//
// A source is owned by the connection that sends it and used on its loop's thread only.
#pragma once

#include <cstdint>

#include "response/buffer_appender.h"

// The rest of an open file, to be sent from the file itself.
struct FileSpan {
  int descriptor = -1;  // owned by the source
  int64_t offset = 0;   // where the next byte comes from
  int64_t length = 0;   // how many are left
};

class BodySource {
 public:
  virtual ~BodySource() = default;

  // Appends the next piece of the body to `out`: at least one byte, or none when the body
  // turns out to end early (a file that shrank). Only while !Ended().
  virtual void Fill(BufferAppender& out) = 0;
  // Every byte of the body has been handed out, through Fill or Sent.
  virtual bool Ended() const = 0;
  // The body ended before every byte its head announced (a file that shrank): only the close
  // can tell the client, so the connection must not be kept for a next answer.
  virtual bool EndedShort() const { return false; }
  // The rest of the body as a range of an open file, when it can go out from the file
  // itself; null for a source that makes its bytes as it goes. Valid until the next call
  // of Fill or Sent.
  virtual const FileSpan* Span() const { return nullptr; }
  // `count` bytes of Span() have gone out; 0 means the file ended before the range did (it
  // shrank while it was sent), which ends the body early.
  virtual void Sent(int64_t count) { (void)count; }
};
