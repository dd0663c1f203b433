// ResponseBuffer: the bytes of one connection's response and how far they have gone. Every
// answer's head is built here with these appends (status line, Server and Date, further
// headers, the empty line, body text) before anything is sent, and each piece of its body
// source after it; the connection then sends from out_offset and takes what the kernel took
// off out_length. Every head ends through EndHead (or EndHeadOfUnsizedBody), the one place
// that frames an answer for a connection that goes on after it. Owned by the connection (it
// starts empty, so an idle one holds nothing); touched only on the thread of its loop.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "response/buffer_appender.h"
#include "response/byte_range.h"

class ResponseBuffer {
 public:
  // Appends at the end of the bytes to send, growing `buffer` in whole KiB counted from there
  // when they do not fit (an exact fit does not grow it).
  void AppendText(std::string_view text) { Appender().append(text); }
  // "HTTP/1.0 " and the status text, then Server (left out for an empty `host_name`) and
  // Date. It does not end the head.
  void WriteStatusLine(std::string_view status_text, std::string_view host_name);
  void WriteHeader(std::string_view name, std::string_view value);
  // The value in decimal, "-" first when negative.
  void WriteNumberHeader(std::string_view name, int64_t value);
  // "Content-length" with `length`: the body that follows (or would follow, for a HEAD).
  void WriteContentLength(int64_t length);
  // "Content-Range: bytes A-B/SIZE" for a part, "bytes */SIZE" otherwise.
  void WriteContentRange(const ByteRange& range, int64_t size);
  // Ends the head with its empty line. An answer that keeps the connection (keep_alive) gets
  // first the length of its body when no Content-length was written (`body_length`: that of
  // the body appended after the head, 0 for none), then "Connection: keep-alive" as its last
  // line: the client must find where the answer ends without waiting for the close.
  void EndHead(int64_t body_length = 0);
  // Ends the head of a body whose length is not known when the head goes (made as it is
  // sent): it ends where the connection closes, so keep_alive is cleared.
  void EndHeadOfUnsizedBody();
  // Begins the next answer in the same buffer, its allocation kept, for a connection that
  // goes on: nothing is left to send, and keep_alive is cleared until the exchange sets it.
  void BeginAnswer();
  // The head has been ended through EndHead or EndHeadOfUnsizedBody.
  bool head_ended() const { return head_ended_; }
  // Where further appends go; valid while this object lives.
  BufferAppender Appender() { return BufferAppender(buffer, out_length); }

  std::vector<uint8_t> buffer;
  int64_t out_length = 0;  // response bytes in buffer not sent yet, from out_offset on
  size_t out_offset = 0;   // response bytes at the front of buffer already sent
  // The answer keeps the connection for the client's next request: set before its head is
  // begun (the request asked for it and its framing allows it); cleared by an answer whose
  // end only the close can mark.
  bool keep_alive = false;

 private:
  bool length_written_ = false;
  bool head_ended_ = false;
};
