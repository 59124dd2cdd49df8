// The end of a run.
#pragma once

// Flushes standard output. Returns 0, or 1 after a message when it could not be
// written completely.
int close_output();
