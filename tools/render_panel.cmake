# SPDX-License-Identifier: GPL-3.0-or-later
# render_panel shows panel states as PNG files for a look by eye.
add_executable(render_panel ${CMAKE_CURRENT_LIST_DIR}/render_panel.cpp)
target_link_libraries(render_panel PRIVATE orvel_display)
