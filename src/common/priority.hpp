// Lowering the scheduling priority of the application's own processes and
// threads, so that what feeds the outputs gets the processors first when
// the machine is busy. Only ever lowers: an ordinary user may raise a nice
// value but never bring it back down, so nothing here can be undone.
#pragma once

#include <string>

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

// The scheduler shares the processors between sessions before it shares a
// session's part between its threads (automatic groups, where the kernel
// has them on). An application started by a script or a test runner shares
// its launcher's session, and with it every busy program that launcher
// started: the receivers' drawing then gets a thread's share among all of
// them. In a session of its own the application weighs as one program
// against each other session, whatever number of threads they run.
//
// What the process is when it asks for a session of its own.
struct SessionStanding {
  bool session_leader = false;  // leads a session already (nothing to gain)
  bool group_leader = false;    // leads its process group (a job: may not leave it)
  bool terminal = false;        // has a controlling terminal (a shell's job: keeps Ctrl+C)
  bool groups_on = false;       // the kernel's automatic groups are on
};

// Whether to start a session: only where it gains the session's share and
// takes nothing from the launcher (its terminal, its job control).
bool should_start_own_session(const SessionStanding& s);

// Reads the process's standing and starts a session of its own where
// should_start_own_session says so, before any child process exists (those
// started later are in the new session with it). Returns the log line.
std::string start_own_session();

}  // namespace zx
