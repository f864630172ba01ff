// The text forms of the case files (tests/cases/*.test), shared by the case
// runner and the tests that read the case files' statements: a block's body
// up to its fence, a query's `expect` lines and statement, the expected
// block after the fence, the `escaped` form of a statement or a block (\r,
// \t, \n, \\ and \xNN) and the replacement of fixture placeholders.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::test {

inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the `escaped` form; a backslash before any other byte stays.
inline std::string decodeEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char n = s[++i];
    if (n == 'r') out.push_back('\r');
    else if (n == 't') out.push_back('\t');
    else if (n == 'n') out.push_back('\n');
    else if (n == '\\') out.push_back('\\');
    else if (n == 'x' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
             hexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back('\\');
      out.push_back(n);
    }
  }
  return out;
}

// Every `from` in `s` replaced by `to`, left to right.
inline std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// The lines of a block's body from `i` up to its `----` fence, with `i`
// moved past the fence. False when the file ends before a fence.
inline bool readBlockBody(const std::vector<std::string>& lines, size_t& i,
                          std::vector<std::string>& body) {
  body.clear();
  while (i < lines.size() && lines[i] != "----") body.push_back(lines[i++]);
  if (i >= lines.size()) return false;
  ++i;
  return true;
}

// The number of `expect` lines that open a query's body.
inline size_t expectLineCount(const std::vector<std::string>& body) {
  size_t n = 0;
  while (n < body.size() && body[n].rfind("expect ", 0) == 0) ++n;
  return n;
}

// A query's statement: the body's lines after its `expect` lines, joined by
// line ends, decoded when the block is `escaped`.
inline std::string queryStatement(const std::vector<std::string>& body, bool escaped) {
  const size_t first = expectLineCount(body);
  std::string statement;
  for (size_t k = first; k < body.size(); ++k) statement += (k > first ? "\n" : "") + body[k];
  return escaped ? decodeEscapes(statement) : statement;
}

// The expected block that starts at `i` (up to a blank line, or between
// doubled fences), each line with its line end; `i` moved past it.
inline std::string readExpectedBlock(const std::vector<std::string>& lines, size_t& i) {
  std::string expected;
  if (i + 1 < lines.size() && lines[i] == "----" && lines[i + 1] == "----") {
    i += 2;
    while (i < lines.size() && !(lines[i] == "----" && i + 1 < lines.size() && lines[i + 1] == "----"))
      expected += lines[i++] + "\n";
    i = std::min(lines.size(), i + 2);
  } else {
    while (i < lines.size() && !lines[i].empty()) expected += lines[i++] + "\n";
  }
  return expected;
}

}  // namespace tavix::test
