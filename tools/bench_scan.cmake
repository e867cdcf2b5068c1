# SPDX-License-Identifier: GPL-3.0-or-later
# bench_scan: figures for orvelctl's scan; a program to run, not a test.
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/bench_scan.cpp)
target_link_libraries(bench_scan PRIVATE orvel_ctl orvel_console)
