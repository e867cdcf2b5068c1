// SPDX-License-Identifier: GPL-3.0-or-later
// What a fuzz harness does when a rule does not hold: say which, and stop with a crash that
// libFuzzer records together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "rule broken: %s (%s:%d)\n", what, __FILE__, __LINE__);                     \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)
