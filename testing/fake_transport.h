// A Transport for unit tests: it records every call and every byte sent,
// answers what was sent with queued replies, can fail its Open or a read with
// a numbered error, and can end the run on Close as FossilLink does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/errors.h"
#include "app/transport.h"

namespace telclock::testing {

class FakeTransport : public Transport {
 public:
  // Once the bytes sent so far end with `sent`, `reply` joins the received
  // bytes (each rule answers once, in the order given); `later`, if any,
  // follows once a look has found the reply taken and the link empty, as a
  // service's next line comes while the run waits for it.
  void ReplyTo(std::string sent, std::string reply, std::string later = {}) {
    std::vector<std::string> pieces;
    if (!later.empty()) pieces.push_back(std::move(later));
    ReplyTo(std::move(sent), std::move(reply), std::move(pieces));
  }
  // The same with several pieces after the reply, each once a look has found
  // the one before taken and the link empty: the service's lines.
  void ReplyTo(std::string sent, std::string reply, std::vector<std::string> later) {
    replies_.push_back({std::move(sent), std::move(reply), std::move(later), false});
  }
  // Bytes that are there already (DiscardInput throws them away).
  void Receive(std::string_view bytes) { received_.insert(received_.end(), bytes.begin(), bytes.end()); }
  // Open hands `code` to the error trap.
  void FailOpenWith(int16_t code) { open_error_ = code; }
  // The read number `n` (from 1) hands `code` to the error trap; the
  // character it would have read is lost, and the read delivers nothing.
  void FailReadWith(int n, int16_t code) { read_errors_[n] = code; }
  // Close ends the run with status 0 after it has been recorded.
  void EndRunOnClose() { close_ends_run_ = true; }
  // Called in the middle of the operation of that name.
  std::function<void()> on_open, on_discard, on_close;

  void Open(std::string_view port) override {
    calls_.push_back("Open " + std::string(port));
    if (on_open) on_open();
    if (open_error_ != 0) RaiseError(open_error_);
  }
  void DiscardInput() override {
    calls_.push_back("DiscardInput");
    received_.clear();
    if (on_discard) on_discard();
  }
  void SendChar(char c) override {
    sent_ += c;
    for (Reply& r : replies_) {
      if (!r.done && sent_.ends_with(r.sent)) {
        r.done = true;
        Receive(r.reply);
        for (const std::string& piece : r.later) later_.push_back(piece);
      }
    }
  }
  int32_t CharsWaiting() override {
    if (received_.empty() && !later_.empty()) {
      if (empty_looks_++ > 0) {
        Receive(later_.front());
        later_.pop_front();
        empty_looks_ = 0;
      }
    }
    return static_cast<int32_t>(received_.size());
  }
  std::string ReadChar() override {
    ++reads_;
    if (received_.empty()) return {};
    const char c = received_.front();
    received_.pop_front();
    if (auto failure = read_errors_.find(reads_); failure != read_errors_.end()) {
      RaiseError(failure->second);
      return {};
    }
    return std::string(1, c);
  }
  void Close() override {
    calls_.push_back("Close");
    if (on_close) on_close();
    if (close_ends_run_) EndRun(0);
  }

  const std::vector<std::string>& calls() const { return calls_; }
  int Count(std::string_view call) const {
    int n = 0;
    for (const std::string& c : calls_) n += c == call ? 1 : 0;
    return n;
  }
  const std::string& sent() const { return sent_; }
  int reads() const { return reads_; }

 private:
  struct Reply {
    std::string sent;
    std::string reply;
    std::vector<std::string> later;
    bool done;
  };

  std::vector<std::string> calls_;
  std::string sent_;
  std::deque<char> received_;
  std::vector<Reply> replies_;
  std::deque<std::string> later_;
  int empty_looks_ = 0;
  std::map<int, int16_t> read_errors_;
  int16_t open_error_ = 0;
  bool close_ends_run_ = false;
  int reads_ = 0;
};

}  // namespace telclock::testing
