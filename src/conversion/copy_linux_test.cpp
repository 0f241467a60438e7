// The Linux copy routine: byte identity, holes, each fallback and the side that failed.
#include <gtest/gtest.h>
