// Replacing the installed package folder with an unpacked release while the
// launcher keeps running from it: an atomic exchange of the two folders, else
// two renames, else the same renames with administrator rights.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quillet_lib::app_updater {

// Runs a shell command with administrator rights and waits for it.
using ElevatedRunner = std::function<Status(const std::string& command)>;

// Unpacks `archive` beside `package` (on its device) and puts it in the
// package's place. The unpacked package must hold `executable` (a path inside
// the package) as a runnable file, else it is refused before anything moves.
// On failure the installed package is unchanged, restored, or set aside under
// the " (previous version)" name, as the error says.
Status install_package(std::string_view archive, const std::filesystem::path& package, std::string_view executable,
                       const ElevatedRunner& run_elevated);

// Deletes the staging folders of the package's installs that were cut short
// (the process killed): the new-package folders, and the backup folders that
// hold no old package. Only folders of this user named by the installer's
// prefixes are touched, and none that an install in progress holds.
void remove_staging_leftovers(const std::filesystem::path& package);

// The text in single quotes for /bin/sh.
std::string shell_quote(std::string_view text);

// The command that moves the package A to the backup path B and the new
// package N into A's place, putting A back when the second move fails.
std::string elevated_move_command(const std::filesystem::path& new_package, const std::filesystem::path& package,
                                  const std::filesystem::path& backup);

// "Quillet" -> "Quillet (previous version)", "Quillet.app" -> "Quillet (previous version).app".
std::string previous_version_name(const std::filesystem::path& package);

// After a failed install: when the old package is neither back in place nor
// gone, moves it from `backup` to its " (previous version)" name beside the
// package or in the home folder. Returns where it now lies (the backup path
// when no move worked, and then `backup_dir` stays), or nothing when nothing
// was set aside; `backup_dir` is deleted otherwise.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& package,
                                               const std::filesystem::path& backup_dir,
                                               const std::filesystem::path& backup);

// pkexec running the command through /bin/sh; fails when pkexec is missing,
// cannot be started, or ends with another status than 0.
Status run_with_pkexec(const std::string& command);

}  // namespace quillet_lib::app_updater
