// The tool's console: terminals, the standard output kept apart from what library code
// prints, stop requests, the program's arguments and the system's texts for its errors.
// Only the tool uses these; the library cannot include this folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::platform {

// True when standard error is an interactive terminal (tools show progress only then).
bool StderrIsTerminal();
// True when the standard output (the one kept by DivertStandardOutput, once diverted) is
// an interactive terminal.
bool StdoutIsTerminal();

// Takes the process's standard output (descriptor 1, and the run-time library's stdout,
// made unbuffered) away from what writes to it: from now on it leads to a private
// temporary file, and the standard output the process had stays reachable through
// WriteStandardOutput only. For a program whose own records must not mix with what
// library code prints. False, and nothing changed, when it cannot be done.
bool DivertStandardOutput();
// Writes to the standard output the process had before DivertStandardOutput (to the
// current one when nothing was diverted). False unless every byte was written.
bool WriteStandardOutput(const char* data, size_t size);
// Appends to out the bytes written to the diverted output since the last take. With
// restart the file is emptied too; the caller makes sure that nothing writes to the
// diverted output meanwhile.
void TakeDivertedOutput(std::string& out, bool restart);

// Turns the interrupt and termination requests (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break,
// closing the console and shutting down on Windows) into a flag that StopRequested reads;
// a second request ends the process as the system would (on POSIX, one that comes within
// a quarter of a second of the first counts as the same request). On Windows a closed
// console or a shutdown ends the process about 4.5 s after the request at the latest (the
// system allows about 5): the program has that long to finish and exit on its own.
void CatchStopRequests();
bool StopRequested();

// The program's arguments (argv[0] first) as UTF-8. On Windows they are taken from the
// wide command line, since main's argv is in the ANSI code page, which cannot spell every
// name; on POSIX they are argv's bytes as they are.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The system's own text for an error code, in UTF-8, without a line end.
std::string SystemErrorText(int systemError);

}  // namespace qv::platform
