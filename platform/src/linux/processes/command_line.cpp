/*
 * Converts between an argument list and one Windows-style command line, in both directions.
 * Joining writes the program name by its own simpler rule and passes the other arguments through a
 * quoting helper; splitting reads the name first, then scans the rest once, tracking whether it is
 * inside quotes. The functions share no state but mirror each other's escape rules, so a change to
 * one needs the matching change in the other.
 */
#include "processes/command_line.h"

namespace kova::platform::detail {

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// One argument as a Windows parent quotes it, so that the split gives it back unchanged.
void appendQuoted(std::u16string& line, const std::u16string& arg) {
    // An empty argument has to be quoted, or the split would pass over it as blanks. Backslashes
    // alone need no quoting, since they are literal unless a quote follows.
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) {
        line += arg;
        return;
    }
    line.push_back(u'"');
    // Backslashes are held back until the next character shows how many to write. For x\"y the one
    // held backslash becomes 2 * 1 + 1 = 3 before the quote.
    std::size_t slashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; elsewhere literal.
        line.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
        slashes = 0;
        line.push_back(c);
    }
    line.append(slashes * 2, u'\\');  // they precede the closing quote
    line.push_back(u'"');
}


}  // namespace

std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t i = 0;
    std::u16string program;
    if (i < line.size() && line[i] == u'"') {
        ++i;
        while (i < line.size() && line[i] != u'"') program.push_back(line[i++]);
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !isBlank(line[i])) program.push_back(line[i++]);
    }
    // Pushed even when empty, so an empty line still gives one element.
    args.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        // Tested after the blanks are skipped, so trailing blanks add no empty argument.
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !isBlank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t slashes = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    // In an odd run the last backslash escapes the quote, which is consumed here:
                    // three give one backslash and a literal quote. After an even run, i stays on
                    // the quote for the next pass.
                    if (slashes % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, u'\\');
                }
            } else if (line[i] == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    quoted = false;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string joinCommandLine(const std::vector<std::u16string>& args) {
    std::u16string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
            // The program name has no escapes: quoted whole when it holds a blank or is empty.
            const bool blank = args[0].empty() || args[0].find_first_of(u" \t") != std::u16string::npos;
            line += blank ? u"\"" + args[0] + u"\"" : args[0];
        } else {
            line.push_back(u' ');
            appendQuoted(line, args[i]);
        }
    }
    return line;
}

}  // namespace kova::platform::detail
