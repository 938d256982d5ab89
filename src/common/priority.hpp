// Lowering the scheduling priority of the application's own processes and
// threads, so that what feeds the outputs gets the processors first when
// the machine is busy. Only ever lowers: an ordinary user may raise a nice
// value but never bring it back down, so nothing here can be undone.
#pragma once

namespace zx {

// The nice value given to work that may wait while the machine is busy
// (tool windows' pages, imports, conversions, update checks): at 10 a
// thread gets about a tenth of the time of one at 0 when both want a core,
// and all of it when the receivers and encoders are idle.
inline constexpr int kBackgroundNice = 10;

// Raises the nice value of every thread of process `pid` to at least
// `nice` (a value already higher stays). Threads the process starts later
// take the value of the thread that starts them. Returns the number of
// threads changed, or -1 when the process is gone or refuses (not ours).
int lower_process_priority(int pid, int nice);

// Raises the calling thread's nice value to at least `nice`; false when
// the system refuses.
bool lower_this_thread_priority(int nice);

}  // namespace zx
