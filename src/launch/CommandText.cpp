#include "launch/CommandText.h"

namespace qeva {

namespace {

bool NeedsCommandLineQuotes(std::string_view text) {
    return text.find(' ') != std::string_view::npos && text.find('"') == std::string_view::npos;
}

void AppendCommandLineText(std::string& line, std::string_view text) {
    if (NeedsCommandLineQuotes(text)) {
        line += '"';
        line += text;
        line += '"';
    } else {
        line += text;
    }
}

bool NeedsDelimitedQuotes(std::string_view text) {
    for (char c : text) {
        auto code = static_cast<unsigned char>(c);
        if ((code >= 1 && code <= 32) || c == '"') {
            return true;
        }
    }
    return false;
}

bool IsShellSafe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-+=.,:/@%").find(c) != std::string_view::npos;
}

}  // namespace

std::string BuildCommandLine(std::string_view Program, const std::vector<std::string>& Parameters) {
    std::string line;
    AppendCommandLineText(line, Program);
    for (const auto& parameter : Parameters) {
        line += ' ';
        AppendCommandLineText(line, parameter);
    }
    return line;
}

std::string DelimitedText(const std::vector<std::string>& Arguments) {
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
    line += Program;
    line += "\" ";
    line += DelimitedText(Arguments);
    line += " %*";
    return line;
}

std::string ShellQuote(std::string_view Text) {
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
        if (Chunk[end] == '\r' && i < Chunk.size() && Chunk[i] == '\n') {
            ++i;
        }
    }
    return text;
}

}  // namespace qeva
