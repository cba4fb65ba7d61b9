// The state behind Interruption, shared with the system's own signal watcher.
#pragma once

#include <functional>
#include <string_view>

namespace platform::internal {

// interrupt records that signal `number`, named `name`, asked the program to stop, and cancels
// the watched run. It returns false when no Interruption exists, and then records nothing.
bool interrupt(int number, std::string_view name);

// withInterruptSignal calls `f` with the signal that interrupted a run (0 while none has) and keeps
// interrupt from running meanwhile: a program started under it either sees the signal here or is
// there for the watcher to pass it on to.
void withInterruptSignal(const std::function<void(int)>& f);

}  // namespace platform::internal
