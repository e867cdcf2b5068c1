// SPDX-License-Identifier: GPL-3.0-or-later
// orvelctl: the controllers' bus from a shell.
#include "command_line.h"

int main(int argc, char** argv) {
    return RunOrvelctl(argc, argv);
}
