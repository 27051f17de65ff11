// The tool's own output, kept apart from what the library prints.
//
// The library's readers print diagnostics to the process's standard output. At start-up
// the tool diverts that output to a private file and writes its own records (std::cout,
// PrintLine) to the standard output it was started with. What the library printed is
// taken after each call: it goes with that call's record when no other call ran at any
// moment since the last take, and to standard error, naming the calls that ran, when
// several did.
#pragma once

#include <cstddef>
#include <string>

namespace qvtool {

// Diverts the process's standard output and points std::cout at the original one.
void StartOutput();
// Flushes std::cout; called before the process ends.
void FinishOutput();

// One whole line (a line end is added) on standard output, never mixed with another
// thread's line.
void PrintLine(const std::string& line);
// One whole line on standard error, as above.
void PrintErrorLine(const std::string& line);

// Brackets one library call named name (the download's path). End returns what the
// library printed during the call when that can be told, and an empty string otherwise.
size_t BeginLibraryCall(const std::string& name);
std::string EndLibraryCall(size_t ticket);

// Bytes shown as text, one rule for every name and message the tool prints. Each line
// and each path component is a unit: a unit that is valid UTF-8 stays as text, one that
// is not (a name or message in another encoding) keeps its printable ASCII and shows
// every other byte as \xNN, never a mix of the two. Control characters (a line end, a
// tab) become \xNN in either case, so that a record stays one line of its fields.
std::string EscapeBytes(const std::string& bytes);
// One field of a text record: EscapeBytes of the text.
inline std::string TextField(const std::string& text) { return EscapeBytes(text); }
// What the library printed: its lines each as EscapeBytes gives them, joined by " | ".
std::string LibraryText(const std::string& bytes);

// True once a write to the standard output failed (the reader is gone, the disk is
// full): what the run printed did not all arrive, and the run must not end as a success.
bool OutputFailed();

}  // namespace qvtool
