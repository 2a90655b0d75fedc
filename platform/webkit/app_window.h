// The program on GTK 3 and WebKitGTK: the configuration built on a thread of
// its own, the toolkit, the media server, the window "main" with its page,
// the set-up of the state, then the main loop until the window closes.
#pragma once

namespace dazo {

// Test switches, read from the environment; all off by default.
// "1": the window can be driven by WebKitWebDriver.
inline constexpr const char* kAutomationVariable = "DAZO_AUTOMATION";
// "1": the OpenRouter key is kept in memory instead of the credential store.
inline constexpr const char* kMemoryKeysVariable = "DAZO_MEMORY_KEYS";
// "1": one line on standard error when the page's first call was answered.
inline constexpr const char* kStartupMarkVariable = "DAZO_STARTUP_MARK";
inline constexpr const char* kStartupMarkLine = "dazo: first command answered";

// Returns only when start-up fails (101, with its message on standard
// error); closing the window ends the process with 0.
int start_app();

}  // namespace dazo
