// SPDX-License-Identifier: GPL-3.0-or-later
// orvel-gateway's exit statuses: systemd's unit restarts on a failure, never on a configuration
// error (RestartPreventExitStatus), which a restart cannot mend.
#pragma once

inline constexpr int kExitFailure = 1;
inline constexpr int kExitConfig = 2;
