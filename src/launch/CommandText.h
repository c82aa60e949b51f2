#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The texts that name the application's start: its Windows command line and
// the line of the script that repeats the launch.
namespace qeva {

// The program path and each parameter, separated by blanks, written so that
// CommandLineToArgvW and the C runtime give the program exactly these
// parameters back: a parameter that is empty or holds a blank, tab, line
// break or double quote goes in double quotes, with each inner quote and the
// backslashes before it, and the backslashes at its end, escaped. The
// program path is quoted when it is empty or holds a blank or tab.
std::string BuildCommandLine(std::string_view Program, const std::vector<std::string>& Parameters);

// The arguments separated by single blanks. An argument holding a blank, a
// control character, a double quote or one of cmd's own characters
// (& | < > ^ ( )) is put in double quotes with each inner quote doubled. A
// single empty argument gives "".
std::string DelimitedText(const std::vector<std::string>& Arguments);

// The batch line: the quoted program, the arguments as delimited text and
// the batch file's own arguments. Every "%" of the program and the arguments
// is doubled, since cmd would expand it even within quotes.
std::string BatchLine(std::string_view Program, const std::vector<std::string>& Arguments);

// The bytes of a batch file made of the one line Line (UTF-8): the line in
// the console's code page when ToCodePage can write each of its characters
// there, else a first line that switches the console to UTF-8 and then Line
// as it is; cmd reads each line in the code page in force when it gets to
// it. Lines end in CR LF.
std::string BatchScriptText(
    std::string_view Line,
    const std::function<std::optional<std::string>(std::string_view)>& ToCodePage);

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
