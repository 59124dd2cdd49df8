// The file handler: every entry the walk reports comes here; files whose
// extension is listed and that open as regular files are recorded, with their
// identity, size and times.
#pragma once

void ProcessFileName(const char *szFileN);

// 1 when the extension of a path (the text after its last ".") is listed in
// FILENAMES: only such files take part.
int takes_part(const char *szPath);
