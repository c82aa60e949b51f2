#pragma once

#include <string>
#include <string_view>
#include <vector>

// The texts that name the application's start: its Windows command line and
// the line of the script that repeats the launch.
namespace qeva {

// The program path and each parameter, separated by blanks. A text is put
// in double quotes only when it holds a blank and no double quote; nothing
// is ever escaped, so an empty parameter leaves just its blank.
std::string BuildCommandLine(std::string_view Program, const std::vector<std::string>& Parameters);

// The arguments separated by single blanks. An argument holding a blank, a
// control character or a double quote is put in double quotes with each
// inner quote doubled. A single empty argument gives "".
std::string DelimitedText(const std::vector<std::string>& Arguments);

// The batch line: the quoted program, the arguments as delimited text and
// the batch file's own arguments.
std::string BatchLine(std::string_view Program, const std::vector<std::string>& Arguments);

// Text safe as one word of a POSIX shell: unchanged when it holds only
// harmless characters, otherwise in single quotes ('' for an empty text).
std::string ShellQuote(std::string_view Text);

// The shell script line: the program and the arguments as single words, then
// the script's own arguments.
std::string ShellLine(std::string_view Program, const std::vector<std::string>& Arguments);

// The lines of a chunk of output (CR LF, LF or CR end a line), each followed
// by CR LF; a last line without an end counts as a line.
std::string OutputLines(std::string_view Chunk);

}  // namespace qeva
