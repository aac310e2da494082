// The lint of a configuration text: every line that the library's parser
// does not take, or takes otherwise than it reads, with its number and why.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What a save in the library's layout loses of the line a finding is about.
enum class Loss {
    None,         // nothing: the line is taken (if otherwise than it reads)
    Line,         // the whole line, which the parser ignores
    Piece,        // one piece of a line cut at 1023 bytes
    AfterHeader,  // the text after a header's "]"
    FromNul,      // everything from a NUL byte on
};

struct LintFinding {
    size_t line;          // as the library counts lines, from 1
    size_t piece;         // for Loss::Piece: which, from 1
    std::string message;  // "line N: reason", ready to print
    Loss loss;
};

// Runs the library's parser over bytes (a whole file; a NUL ends what the
// parser reads) and returns the findings in the order of the lines, every
// reason of a line in a finding of its own.
std::vector<LintFinding> LintText(const std::string& bytes);
