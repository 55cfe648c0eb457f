// The daemon control, shown against a real service manager of the sandbox's own.
#pragma once

// Prints each step; false when a call did not answer as expected.
bool DemonstrateDaemonControl();
