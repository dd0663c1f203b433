// Driving an exchange as its connection does, with no connection and no descriptor: the
// settings it is answered by, the request handed over in receives of a chosen size, and the
// answer read back whole (its head, then every piece its body source gives).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "tests/support/test_server.h"

namespace wyrtest {

// Settings that stay as they are set here.
class FixedSettings final : public SettingsSource {
 public:
  FixedSettings() { value.host_name = "host"; }
  virtual ~FixedSettings() = default;
  std::shared_ptr<const ServerSettings> Settings() override { return std::make_shared<const ServerSettings>(value); }
  ServerSettings value;
};

// Hands `input` to `exchange` in receives of at most `size` bytes until it has its answer
// or the input runs out; returns how many bytes it took as its own.
inline size_t Feed(Exchange& exchange, std::string_view input, size_t size, Exchange::Step* last = nullptr) {
  size_t offset = 0;
  size_t consumed = 0;
  Exchange::Step step = Exchange::Step::kNeedMore;
  while (offset < input.size() && step == Exchange::Step::kNeedMore) {
    const size_t n = std::min(size, input.size() - offset);
    const Exchange::Intake intake =
        exchange.TakeReceived({reinterpret_cast<const uint8_t*>(input.data()) + offset, n});
    offset += n;
    consumed += intake.consumed;
    step = intake.step;
  }
  if (last != nullptr) *last = step;
  return consumed;
}

// The answer's bytes as the socket would carry them.
inline std::string ReadAnswer(Exchange& exchange) {
  ResponseBuffer out;
  std::unique_ptr<BodySource> body = exchange.WriteAnswer(out);
  BufferAppender appender = out.Appender();
  while (body && !body->Ended()) body->Fill(appender);
  return std::string(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length));
}

}  // namespace wyrtest
