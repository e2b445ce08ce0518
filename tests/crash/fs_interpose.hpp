// Counts the calls that change the file system in this process and kills the
// process with SIGKILL just before the Nth one, as a power cut or a kill -9
// would stop it. Linked into the crash child only: its definitions of the C
// library's file functions take the place of the library's for every caller in
// the process (the standard C++ library, libzip, our own code).
#pragma once

namespace crash_test {

// From now on, count changing calls; the `kill_at`-th is never made (0: never kill).
void arm(long kill_at);
// Stops counting; returns how many changing calls were made while armed.
long disarm();
// Makes renameat2 refuse RENAME_EXCHANGE with EINVAL, as file systems without
// it do.
void refuse_exchange(bool refuse);

}  // namespace crash_test
