/*
 * Keeps the tool's records and the library's diagnostics apart and turns raw bytes into one-line
 * text. StartOutput gives std::cout a buffer that writes to the original output, while library
 * text collects elsewhere until a call begins or ends, or the run finishes. BeginLibraryCall and
 * EndLibraryCall track which calls overlapped, to decide whose text it is. Reports are printed
 * with the calls' mutex held, so that mutex comes before the line mutex and never after it.
 */
#include "output.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <vector>

#include "platform_tool/console.h"
#include "text/text.h"

namespace qvtool {
namespace {

// Set by whichever thread's write fails and never cleared, so one lost write marks the whole run.
std::atomic<bool> g_outputFailed{false};

bool Write(const char* data, size_t size) {
  if (qv::platform::WriteStandardOutput(data, size)) return true;
  g_outputFailed = true;
  return false;
}

// One mutex for both streams, so lines on a terminal showing both do not mix either.
std::mutex& LineMutex() {
  static std::mutex m;
  return m;
}

// std::cout's buffer once the standard output is diverted.
class KeptOutputBuffer : public std::streambuf {
 public:
  KeptOutputBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  // Called when the buffer is full: c is stored after draining has made room. With eof there is
  // nothing to store, and not_eof returns a value that does not read as failure.
  int overflow(int c) override {
    if (!Drain()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // The -1 makes a flush set std::cout's bad bit, which OutputFailed sees.
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    // Counted before setp moves the pointers back; the bytes themselves stay in place for Write.
    const size_t n = static_cast<size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    return n == 0 || Write(buffer_, n);
  }
  char buffer_[1 << 16];
};

struct LibraryCalls {
  std::mutex mutex;
  size_t next = 0;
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
  PrintErrorLine(line + ": " + LibraryText(bytes));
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
  // Puts text already given to std::cout ahead of this line, which bypasses that buffer.
  std::cout.flush();
  Write(whole.data(), whole.size());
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
  // A ticket rather than the name identifies the call, since two calls may share a name.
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
  // Example: A begins, B begins, A ends: since holds both, so the text goes to standard error and
  // since becomes just B. If B then ends with no other call begun, what came after that take is
  // B's alone and is returned.
  if (calls.since.size() == 1) {
    mine = std::move(bytes);
  } else {
    ReportUnattributed(bytes, calls.since);
  }
  calls.since.clear();
  // Calls still running may have printed, or may yet print, into the next take.
  for (const auto& [t, name] : calls.running) calls.since.push_back(name);
  return mine;
}

namespace {

void AppendHex(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void EscapeUnit(std::string_view unit, std::string& out) {
  // An empty conversion of a non-empty unit is taken as not UTF-8. A lone byte E9 then shows as
  // \xe9, while C3 A9 stays as it is.
  const bool text = unit.empty() || !qv::Utf8ToUtf16(unit.data(), unit.size()).empty();
  for (const char ch : unit) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !text)) {
      AppendHex(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string EscapeBytes(const std::string& bytes) {
  std::string out;
  size_t start = 0;
  // Runs one step past the end so that the last unit, which no separator closes, is handled too.
  // "a", line end, "b/c" gives a\x0ab/c.
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\n' && bytes[i] != '/') continue;
    EscapeUnit(std::string_view(bytes).substr(start, i - start), out);
    if (i < bytes.size()) {
      if (bytes[i] == '/') {
        out.push_back('/');
      } else {
        AppendHex(out, '\n');
      }
    }
    start = i + 1;
  }
  return out;
}

std::string LibraryText(const std::string& bytes) {
  std::string out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    // Carriage returns before a line end and empty lines are dropped, so "a\r\n\nb" becomes "a |
    // b".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += (out.empty() ? "" : " | ") + EscapeBytes(line);
    start = end + 1;
  }
  return out;
}

bool OutputFailed() {
  // The flag covers PrintLine's direct writes, the stream state covers std::cout. Text still
  // buffered counts only after a flush.
  return g_outputFailed || std::cout.fail();
}

}  // namespace qvtool
