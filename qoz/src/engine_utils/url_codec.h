// Percent-encoding of text placed in a URL and its reverse. Any thread.
#pragma once

#include <string>

// Letters, digits and "-", ".", "_", "~" are copied; every other byte becomes
// "%" and two upper-case hexadecimal digits, so the result can stand in any
// part of a URL (a query value holding "&", "=" or "#" included).
std::string UrlEncode(const std::string& text);

// Each "%" followed by two hexadecimal digits (either case) becomes that
// byte; every other byte, "+" included, is copied. A malformed escape logs an
// error naming the fault and its position (never the text, which may carry a
// token) and gives an empty string.
std::string UrlDecode(const std::string& text);
