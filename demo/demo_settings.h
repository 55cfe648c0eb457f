// The daemon settings part of the demonstration.
#pragma once

// Reads the settings, applies new ciphers and MACs, shows the rewritten file and the daemon's
// own verdict on it, and shows a forged record refused. True when everything went as expected.
bool DemoSettings();
