// The name a plug-in thread shows in tools that list threads (top, perf,
// gdb): which adapter it serves, and whether it reads or writes.
#ifndef TAMBERTHREADNAME_H
#define TAMBERTHREADNAME_H

#include <thread>

class QString;

// Named by the thread that started it, so that the name is there as soon
// as the start returns; the system keeps the first 15 bytes.
void tamberNameThread(std::thread& thread, const QString& name);

#endif  // TAMBERTHREADNAME_H
