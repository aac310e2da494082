// The lint of a configuration text: every line that the library's parser
// does not take, or takes otherwise than it reads, with its number and why.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct LintFinding {
    size_t line;          // as the library counts lines, from 1
    std::string message;  // "line N: reason", ready to print
    bool dropped;         // the parser ignores the line, so a save drops it
};

// Runs the library's parser over bytes (a whole file; a NUL ends what the
// parser reads) and returns the findings in the order of the lines.
std::vector<LintFinding> LintText(const std::string& bytes);
