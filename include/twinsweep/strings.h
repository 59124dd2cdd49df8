// Token and trim routines used to split every list and record line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Copies source without leading blanks and without trailing blanks and newlines.
std::string strcpyb(std::string_view source);
char *strcpyb(char *target, std::size_t cbTarget, const char *source);

// The first length characters of in_str (all when shorter; none when length <= 0).
char *strleft(char *out_str, std::size_t cbOut, const char *in_str, int length);

// Removes every occurrence of target from string, in place.
char *strrmstr(char *string, const char *target);

// 0 for an empty Source, else the number of Separator occurrences plus one.
int get_number_of_tokens(std::string_view Source, std::string_view Separator);

// Element iToken (from 1) of Source split on Separator, counted from the right when
// bRight is non-zero. Only the last element is trimmed. Works on text of any length.
std::string get_token(std::string_view Source, std::string_view Separator, int iToken, int bRight);
// The same into a caller's buffer of cbTarget bytes; a longer result is cut to fit.
char *get_token(char *Target, std::size_t cbTarget, const char *Source, const char *Separator, int iToken, int bRight);
