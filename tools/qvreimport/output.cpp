/*
 * Separates the tool's own records from the bytes the library prints to the diverted standard
 * output. After StartOutput has diverted it, std::cout drains through KeptOutputBuffer into
 * WriteStandardOutput, which PrintLine also uses directly. BeginLibraryCall and EndLibraryCall
 * bracket a call, take the diverted bytes and either return them or report them on standard error
 * with the calls that overlapped. One mutex guards that bookkeeping and another keeps lines whole;
 * reports take the line mutex while the bookkeeping one is held, so the two must not be taken in
 * the opposite order.
 */
#include "output.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <vector>

#include "platform/platform.h"
#include "text/text.h"

namespace qvtool {
namespace {

std::mutex& LineMutex() {
  static std::mutex m;
  return m;
}

// std::cout's buffer once the standard output is diverted.
class KeptOutputBuffer : public std::streambuf {
 public:
  KeptOutputBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  // Drains first, so that c has room in the emptied area. Called with eof it only drains, and
  // not_eof then returns some other value, because eof would signal failure.
  int overflow(int c) override {
    if (!Drain()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    // setp only resets the pointers: the n bytes are still in buffer_ for the write below.
    setp(buffer_, buffer_ + sizeof buffer_);
    return n == 0 || qv::platform::WriteStandardOutput(buffer_, n);
  }
  char buffer_[1 << 16];
};

struct LibraryCalls {
  std::mutex mutex;
  size_t next = 0;
  // Keyed by ticket, so that two calls with the same name remain separate entries.
  std::map<size_t, std::string> running;
  // The calls that ran at some moment since the output was last taken.
  std::vector<std::string> since;
};

LibraryCalls& Calls() {
  static LibraryCalls calls;
  return calls;
}

void ReportUnattributed(const std::string& bytes, const std::vector<std::string>& names) {
  if (bytes.empty()) return;
  std::string line = "qvreimport: library output";
  if (!names.empty()) {
    line += names.size() == 1 ? " during " : " while these ran: ";
    for (size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i];
  }
  PrintErrorLine(line + ": " + EscapeBytes(bytes));
}

}  // namespace

void StartOutput() {
  if (!qv::platform::DivertStandardOutput()) return;
  // Never destroyed: std::cout is flushed at exit, after static objects are gone.
  static KeptOutputBuffer* buffer = new KeptOutputBuffer;
  std::cout.rdbuf(buffer);
}

void FinishOutput() {
  std::cout.flush();
  LibraryCalls& calls = Calls();
  std::lock_guard<std::mutex> lock(calls.mutex);
  std::string rest;
  qv::platform::TakeDivertedOutput(rest, true);
  ReportUnattributed(rest, calls.since);
}

void PrintLine(const std::string& line) {
  std::string whole = line + "\n";
  std::lock_guard<std::mutex> lock(LineMutex());
  // Text still waiting in std::cout goes out first, which keeps it ahead of this line.
  std::cout.flush();
  qv::platform::WriteStandardOutput(whole.data(), whole.size());
}

void PrintErrorLine(const std::string& line) {
  std::string whole = line + "\n";
  std::lock_guard<std::mutex> lock(LineMutex());
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

size_t BeginLibraryCall(const std::string& name) {
  LibraryCalls& calls = Calls();
  std::lock_guard<std::mutex> lock(calls.mutex);
  if (calls.running.empty()) {
    // Printed outside every call, or by calls whose output could not be told apart.
    std::string before;
    qv::platform::TakeDivertedOutput(before, true);
    ReportUnattributed(before, calls.since);
    calls.since.clear();
  }
  size_t ticket = calls.next++;
  calls.running.emplace(ticket, name);
  calls.since.push_back(name);
  return ticket;
}

std::string EndLibraryCall(size_t ticket) {
  LibraryCalls& calls = Calls();
  std::lock_guard<std::mutex> lock(calls.mutex);
  calls.running.erase(ticket);
  // Every byte this call printed is in the file now: its writes have returned.
  std::string bytes;
  qv::platform::TakeDivertedOutput(bytes, calls.running.empty());
  std::string mine;
  // One name means that this call ran alone since the last take. If A and B overlap and A ends
  // first, the bytes are reported under both names and A gets an empty string; since then holds
  // only B, so B receives what is taken at its own end if no other call begins before that.
  if (calls.since.size() == 1) {
    mine = std::move(bytes);
  } else {
    ReportUnattributed(bytes, calls.since);
  }
  calls.since.clear();
  for (const auto& [t, name] : calls.running) calls.since.push_back(name);
  return mine;
}

std::string EscapeBytes(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    bool valid = len > 0 && i + len <= bytes.size();
    if (valid && len > 1) valid = !qv::Utf8ToUtf16(bytes.data() + i, len).empty();
    if (valid && len == 1 && (c < 0x20 || c == 0x7F)) valid = false;
    if (!valid) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Only one byte is escaped before decoding resumes at the next, so a broken sequence does
      // not swallow the text after it: a lone 0xC3 at the end becomes \xc3, and a line feed
      // becomes \x0a.
      ++i;
      continue;
    }
    out.append(bytes, i, len);
    i += len;
  }
  return out;
}

}  // namespace qvtool
