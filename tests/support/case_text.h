// The text forms of the case files (tests/cases/*.test), shared by the case
// runner and the tests that read the case files' statements: the `escaped`
// form of a statement or a block (\r, \t, \n, \\ and \xNN) and the
// replacement of fixture placeholders.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavix::test
