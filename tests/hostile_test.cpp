// The run in a hostile environment: a standard error that is broken or blocked, a file-size
// limit, links under the marker's name, tables that change under the run, a run as root, and
// readers that want a consistent set of tables.
#include <gtest/gtest.h>

int Placeholder;
