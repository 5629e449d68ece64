#pragma once
// macOS only: an activity assertion that keeps the process out of App Nap and the Mac out of
// idle sleep.

namespace tolvar::shell {

// Begins the activity; the returned token ends it. Main thread.
void* beginWorkActivity();
void endWorkActivity(void* token);

}  // namespace tolvar::shell
