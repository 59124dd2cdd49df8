// Token and trim routines: which blanks survive, what an element past the end
// gives, how lists count, and that the buffer forms never write past their buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "twinsweep/strings.h"

TEST(Strings, CountTokens) {
  struct Case {
    const char *source, *sep;
    int count;
  } cases[] = {
      {"", ";", 0},        {"a", ";", 1}, {"a;", ";", 2},    {";;", ";", 3}, {";", ";", 2},
      {"a; b; c", ";", 3}, {" ", ";", 1}, {"x=y=z", "=", 3}, {"a", "", 1}, // an empty separator occurs nowhere
      {"aaa", "aa", 3}, // the search goes on one character after the start of a match
  };
  for (const Case &c : cases)
    EXPECT_EQ(get_number_of_tokens(c.source, c.sep), c.count) << '"' << c.source << "\" on \"" << c.sep << '"';
}

TEST(Strings, GetToken) {
  struct Case {
    const char *source, *sep;
    int iToken, bRight;
    const char *want;
  } cases[] = {
      // Inner elements keep their blanks; only the last one is trimmed.
      {"a; b; c", ";", 1, 0, "a"},
      {"a; b; c", ";", 2, 0, " b"},
      {"a; b; c", ";", 3, 0, "c"},
      {"a ;b", ";", 1, 0, "a "},
      {"a; b \n", ";", 2, 0, "b"},
      {" \ta\t ", ";", 1, 0, "\ta\t"}, // a tab is not a blank
      // Element numbers past either end select the last or the first element.
      {"a; b; c", ";", 4, 0, "c"},
      {"a; b; c", ";", 99, 0, "c"},
      {"a; b; c", ";", 0, 0, "a"},
      {"a; b; c", ";", -3, 0, "a"},
      {"a; b; c", ";", INT_MIN, 0, "a"},
      {"a; b; c", ";", INT_MAX, 0, "c"},
      // Text without separator has one element, whatever number is asked for.
      {"KEY", "=", 1, 0, "KEY"},
      {"KEY", "=", 2, 0, "KEY"},
      {"  KEY  ", "=", 2, 0, "KEY"},
      {"", ";", 1, 0, ""},
      // Empty elements.
      {"a;;b", ";", 2, 0, ""},
      {";", ";", 1, 0, ""},
      {";", ";", 2, 0, ""},
      {"a;", ";", 2, 0, ""},
      // The text between the first and the second separator.
      {"x=y=z", "=", 2, 0, "y"},
      {"DIRECTORIES = D:/Data", "=", 1, 0, "DIRECTORIES "},
      {"DIRECTORIES = D:/Data", "=", 2, 0, "D:/Data"},
      // A longer separator: each step on drops only the first character of a match.
      {"a==b==c", "==", 2, 0, "=b"},
      // Counted from the right.
      {"a;b;c", ";", 1, 1, "c"},
      {"a;b;c", ";", 2, 1, "b"},
      {"a;b;c", ";", 3, 1, "a"},
      {"a;b;c", ";", 0, 1, "c"},
      {"a;b;c", ";", 5, 1, "a"},
      {"a;b;c", ";", INT_MIN, 1, "c"},
      {"a;b;c", ";", INT_MAX, 1, "a"},
      {" a ; b ", ";", 1, 1, "b"},
      {" a ; b ", ";", 2, 1, " a "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.source + "\" on \"" + c.sep + "\" #" + std::to_string(c.iToken) +
                 (c.bRight ? " from the right" : ""));
    EXPECT_EQ(get_token(c.source, c.sep, c.iToken, c.bRight), c.want);
    char target[64];
    std::memset(target, 'Z', sizeof target);
    EXPECT_STREQ(get_token(target, sizeof target, c.source, c.sep, c.iToken, c.bRight), c.want);
  }
}

TEST(Strings, TrimCopyAndLeftAndRemove) {
  struct Trim {
    const char *source, *want;
  } trims[] = {
      {"  name \n", "name"}, {"  ", ""},        {"", ""},       {"\tname\t", "\tname\t"},
      {"a\n\n \n", "a"},     {" \n a", "\n a"}, {"a b", "a b"}, {"\n", ""},
  };
  for (const Trim &t : trims) {
    EXPECT_EQ(strcpyb(std::string_view(t.source)), t.want) << '"' << t.source << '"';
    char target[32];
    EXPECT_STREQ(strcpyb(target, sizeof target, t.source), t.want);
  }

  struct Left {
    const char *in;
    int length;
    const char *want;
  } lefts[] = {{"abc", 0, ""},    {"abc", -1, ""},   {"abc", INT_MIN, ""}, {"abc", 2, "ab"},
               {"abc", 3, "abc"}, {"abc", 9, "abc"}, {"", 4, ""}};
  for (const Left &l : lefts) {
    char out[16];
    std::memset(out, 'Z', sizeof out);
    EXPECT_STREQ(strleft(out, sizeof out, l.in, l.length), l.want) << l.in << ' ' << l.length;
  }

  struct Remove {
    const char *in, *target, *want;
  } removes[] = {
      {"a;b;;c;", ";", "abc"}, {";;;", ";", ""},   {"abc", "x", "abc"}, {"abc", "", "abc"},
      {"xabyab", "ab", "xy"},  {"aabb", "ab", ""}, // no occurrence is left, not even one that removal brought together
  };
  for (const Remove &r : removes) {
    char s[32];
    std::strcpy(s, r.in);
    EXPECT_STREQ(strrmstr(s, r.target), r.want) << r.in << " - " << r.target;
  }
}

// The buffer forms cut their result to the buffer and write nothing past it.
TEST(Strings, BufferFormsNeverOverrunASmallBuffer) {
  struct Guarded {
    char buf[4];
    char guard[12];
  };
  auto fresh = [] {
    Guarded g;
    std::memset(&g, 'G', sizeof g);
    return g;
  };
  auto intact = [](const Guarded &g) { return std::string(g.guard, sizeof g.guard) == std::string(12, 'G'); };
  const std::string longtext = "abcdefghijklmnop;  qrstuvwxyz0123456789  ";

  Guarded g = fresh();
  EXPECT_STREQ(get_token(g.buf, sizeof g.buf, longtext.c_str(), ";", 1, 0), "abc");
  EXPECT_TRUE(intact(g));
  g = fresh();
  EXPECT_STREQ(get_token(g.buf, sizeof g.buf, longtext.c_str(), ";", 2, 0), "qrs");
  EXPECT_TRUE(intact(g));
  g = fresh();
  EXPECT_STREQ(strcpyb(g.buf, sizeof g.buf, "   abcdefgh   "), "abc");
  EXPECT_TRUE(intact(g));
  g = fresh();
  EXPECT_STREQ(strleft(g.buf, sizeof g.buf, "abcdefgh", 8), "abc");
  EXPECT_TRUE(intact(g));
  g = fresh();
  EXPECT_STREQ(get_token(g.buf, 1, longtext.c_str(), ";", 1, 0), "");
  EXPECT_TRUE(intact(g));
  g = fresh();
  get_token(g.buf, 0, longtext.c_str(), ";", 1, 0); // no room at all: nothing written
  EXPECT_EQ(std::string(g.buf, 4), "GGGG");
  EXPECT_TRUE(intact(g));
}

// Text far beyond the old working buffers is split exactly, and in linear time.
TEST(Strings, VeryLongInput) {
  const std::string first(5000, 'a'), second(7000, 'b');
  std::string source = first + ";" + second + " ;  ;";
  for (int i = 0; i < 100000; ++i)
    source += "x;";
  source += "  " + std::string(3000, 'z') + "  \n";
  EXPECT_EQ(get_number_of_tokens(source, ";"), 100004);
  EXPECT_EQ(get_token(source, ";", 1, 0), first);
  EXPECT_EQ(get_token(source, ";", 2, 0), second + " ");
  EXPECT_EQ(get_token(source, ";", 3, 0), "  ");
  EXPECT_EQ(get_token(source, ";", 100004, 0), std::string(3000, 'z'));
  EXPECT_EQ(get_token(source, ";", 1, 1), std::string(3000, 'z'));

  std::string big(16000, '\0');
  EXPECT_EQ(std::string(get_token(big.data(), big.size(), source.c_str(), ";", 2, 0)), second + " ");

  // Removal of a separator from a megabyte of separators.
  std::string many;
  for (int i = 0; i < 500000; ++i)
    many += "a;";
  strrmstr(many.data(), ";");
  EXPECT_EQ(std::strlen(many.c_str()), 500000u);
  EXPECT_EQ(many.c_str(), std::string(500000, 'a'));
}
