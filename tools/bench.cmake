# SPDX-License-Identifier: GPL-3.0-or-later
# bench_console: figures for the polling cycle's cost; a program to run, not a test.
add_executable(bench_console ${CMAKE_CURRENT_LIST_DIR}/bench_console.cpp)
target_link_libraries(bench_console PRIVATE orvel_console orvel_sim)
target_compile_definitions(bench_console PRIVATE ORVEL_CONSOLE_EXE="$<TARGET_FILE:orvelseries>")
add_dependencies(bench_console orvelseries)

# bench_monitor: figures for the journal and the bus monitor; the bus runs as orvel-sim.
add_executable(bench_monitor ${CMAKE_CURRENT_LIST_DIR}/bench_monitor.cpp)
target_link_libraries(bench_monitor PRIVATE orvel_console orvel_monitor)
target_compile_definitions(bench_monitor PRIVATE ORVEL_SIM_PATH="$<TARGET_FILE:orvel-sim>")
add_dependencies(bench_monitor orvel-sim)
