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

// Bytes shown as text: valid UTF-8 stays, every other byte and every control character
// becomes \xNN.
std::string EscapeBytes(const std::string& bytes);

}  // namespace qvtool
