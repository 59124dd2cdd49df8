// The command line: help, version, and a refusal of everything else.
#include "twinsweep/args.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "twinsweep/diag.h"

#ifndef TWINSWEEP_VERSION
#error "TWINSWEEP_VERSION (the version of project() in CMakeLists.txt) must be defined"
#endif

namespace {

// Answers the command line before any other work: handle_arguments picks the case from the first
// argument and returns a code, and print_answer writes the help or version text. The result is -1
// when no argument was given, 0 when an answer was written, 1 when writing it failed and 2 when
// the argument is refused. Answers go to standard output, refusals and write errors to standard
// error.
constexpr const char *USAGE = "Usage: twinsweep\n"
                              "       twinsweep --help | -h\n"
                              "       twinsweep --version\n"
                              "\n"
                              "Finds files with identical content and removes the redundant copies: by\n"
                              "default it writes one delete command per copy into the REXX script\n"
                              "twinsweep.cmd, for you to review and run (rexx ./twinsweep.cmd).\n"
                              "\n"
                              "It takes no other arguments: TWINSWEEP.CFG in the current directory steers\n"
                              "it, one KEY=value per line, no blank in front of the key:\n"
                              "  DIRECTORIES=a;b    directories to scan, in this order\n"
                              "  FILENAMES=jpg;png  extensions that take part\n"
                              "  RECURSIVE=yes      scan every directory below them too\n"
                              "  KILLONLY=a/        only files whose path contains a fragment may go\n"
                              "  UNATTENDED=yes     remove the copies at once instead of writing the script\n"
                              "A flag is on only when its value begins with yes or YES. The Debian package\n"
                              "installs example settings, every key explained, as\n"
                              "  /usr/share/doc/twinsweep/TWINSWEEP.CFG.example\n"
                              "\n"
                              "Files, all in the current directory:\n"
                              "  TWINSWEEP.CFG  the settings (read)\n"
                              "  twinsweep.dat  optional reference database, path;md5 lines (read only)\n"
                              "  twinsweep.cmd  the deletion script (written anew by every run)\n"
                              "\n"
                              "Progress goes to standard output, warnings and a summary to standard error.\n"
                              "The manual page tells everything: man twinsweep\n";

// Takes the text as it is, not as a format, and adds no newline: it must end in its own.
int print_answer(const char *text) {
  std::fputs(text, stdout);
  // Output may sit in the buffer until the flush, so a full disk can show only here; ferror also
  // catches a write that failed earlier.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "twinsweep: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

} // namespace

int handle_arguments(int argc, char **argv) {
  // The tests run in this order so that argv[1] is read only once it is known to exist. An empty
  // argument is not null: it goes on and is refused with 2.
  if (argc < 2 || argv == nullptr || argv[1] == nullptr)
    return -1;
  // The first argument decides, as nothing else is ever read.
  const std::string_view arg = argv[1];
  // The whole text must match: "--help x" prints the help, "--helpx" is refused.
  if (arg == "--help" || arg == "-h")
    return print_answer(USAGE);
  if (arg == "--version")
    return print_answer("twinsweep " TWINSWEEP_VERSION "\n");
  std::fprintf(stderr,
               "twinsweep: unexpected argument '%s': twinsweep takes no arguments; it reads TWINSWEEP.CFG in the "
               "current directory (twinsweep --help)\n",
               shown(arg).c_str());
  return 2;
}
