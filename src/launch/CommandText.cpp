/*
 * Writes a program path and its arguments as text for three readers whose quoting rules differ:
 * the Windows argument parser, cmd and a POSIX shell. The escaping for one reader is wrong for
 * another, so each has its own helpers and builder. BatchLine doubles percent signs on top of
 * DelimitedText's quoting, while ShellLine passes each word through ShellQuote. OutputLines stands
 * apart and gives captured output uniform line ends for the log. No state is kept between calls,
 * so the functions can be called in any order.
 */
#include "launch/CommandText.h"

namespace qeva {

namespace {

bool NeedsCommandLineQuotes(std::string_view Text) {
    // An empty parameter must be quoted, or it would vanish between two blanks.
    return Text.empty() || Text.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// The inverse of the parse that CommandLineToArgvW and the C runtime apply:
// backslashes are literal unless they precede a quote, where 2n of them give
// n and 2n+1 give n and a literal quote.
void AppendCommandLineText(std::string& Line, std::string_view Text) {
    if (!NeedsCommandLineQuotes(Text)) {
        Line += Text;
        return;
    }
    Line += '"';
    // Counts a run of backslashes, held back until the next character shows whether they need
    // doubling. One backslash before a quote comes out as three and then the quote, while the one
    // in a\b stays single.
    std::size_t backslashes = 0;
    for (char c : Text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            Line.append(backslashes * 2 + 1, '\\');
        } else {
            Line.append(backslashes, '\\');
        }
        backslashes = 0;
        Line += c;
    }
    // The closing quote must not be escaped by the backslashes before it.
    Line.append(backslashes * 2, '\\');
    Line += '"';
}

// The program name is read up to the next quote, or up to a blank or tab,
// with no escapes at all; a path holds no quote.
void AppendProgramText(std::string& Line, std::string_view Program) {
    const bool quote = Program.empty() || Program.find_first_of(" \t") != std::string_view::npos;
    if (quote) {
        Line += '"';
    }
    Line += Program;
    if (quote) {
        Line += '"';
    }
}

std::string DoublePercents(std::string_view Text) {
    std::string doubled;
    for (char c : Text) {
        doubled += c;
        if (c == '%') {
            doubled += '%';
        }
    }
    return doubled;
}

bool NeedsDelimitedQuotes(std::string_view Text) {
    for (char c : Text) {
        auto code = static_cast<unsigned char>(c);
        // UTF-8 bytes from 128 up fall outside this range, so accented letters alone bring no
        // quotes.
        if ((code >= 1 && code <= 32) ||
            std::string_view("\"&|<>^()").find(c) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool IsShellSafe(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
           std::string_view("_-+=.,:/@%").find(C) != std::string_view::npos;
}

}  // namespace

std::string BuildCommandLine(std::string_view Program, const std::vector<std::string>& Parameters) {
    std::string line;
    AppendProgramText(line, Program);
    for (const auto& parameter : Parameters) {
        line += ' ';
        AppendCommandLineText(line, parameter);
    }
    return line;
}

std::string DelimitedText(const std::vector<std::string>& Arguments) {
    // The loop below would add nothing for an empty argument, since it needs no quotes by
    // NeedsDelimitedQuotes.
    if (Arguments.size() == 1 && Arguments[0].empty()) {
        return "\"\"";
    }
    std::string text;
    for (std::size_t i = 0; i < Arguments.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        const std::string& argument = Arguments[i];
        if (!NeedsDelimitedQuotes(argument)) {
            text += argument;
            continue;
        }
        text += '"';
        for (char c : argument) {
            text += c;
            if (c == '"') {
                text += '"';
            }
        }
        text += '"';
    }
    return text;
}

std::string BatchLine(std::string_view Program, const std::vector<std::string>& Arguments) {
    std::string line = "\"";
    line += DoublePercents(Program);
    line += "\" ";
    line += DoublePercents(DelimitedText(Arguments));
    // Added after the doubling, so that this percent sign stays single and cmd expands it.
    line += " %*";
    return line;
}

std::string BatchScriptText(
    std::string_view Line,
    const std::function<std::optional<std::string>(std::string_view)>& ToCodePage) {
    if (std::optional<std::string> encoded = ToCodePage(Line)) {
        return *encoded + "\r\n";
    }
    // The switch line is plain ASCII, so it does not depend on the characters that ToCodePage
    // could not write.
    return "@chcp 65001 >nul\r\n" + std::string(Line) + "\r\n";
}

std::string ShellQuote(std::string_view Text) {
    // Starting from false for an empty text sends it to the quoting below, which yields ''.
    bool safe = !Text.empty();
    for (char c : Text) {
        safe = safe && IsShellSafe(c);
    }
    if (safe) {
        return std::string(Text);
    }
    std::string quoted = "'";
    for (char c : Text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string ShellLine(std::string_view Program, const std::vector<std::string>& Arguments) {
    // exec: the script's process becomes the application, as a direct start.
    std::string line = "exec " + ShellQuote(Program);
    for (const auto& argument : Arguments) {
        line += ' ';
        line += ShellQuote(argument);
    }
    // Left out of ShellQuote, which would stop the shell from expanding it.
    line += " \"$@\"";
    return line;
}

std::string OutputLines(std::string_view Chunk) {
    std::string text;
    std::size_t i = 0;
    while (i < Chunk.size()) {
        std::size_t end = Chunk.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            text += Chunk.substr(i);
            text += "\r\n";
            break;
        }
        text += Chunk.substr(i, end - i);
        text += "\r\n";
        i = end + 1;
        // Takes CR LF as one end: in "a\r\nb" the CR is at 1 and i moves on to 3, so no empty line
        // appears between a and b.
        if (Chunk[end] == '\r' && i < Chunk.size() && Chunk[i] == '\n') {
            ++i;
        }
    }
    return text;
}

}  // namespace qeva
