# SPDX-License-Identifier: GPL-3.0-or-later
# bench_gateway: figures for orvel-gateway on paced simulated buses; a program to run, not a test.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
add_executable(bench_gateway ${CMAKE_CURRENT_LIST_DIR}/bench_gateway.cpp)
target_link_libraries(bench_gateway PRIVATE orvel_gateway orvel_sim PkgConfig::BENCH_MOSQUITTO)
target_compile_definitions(bench_gateway PRIVATE GATEWAY_EXE="$<TARGET_FILE:orvel-gateway>")
add_dependencies(bench_gateway orvel-gateway)
