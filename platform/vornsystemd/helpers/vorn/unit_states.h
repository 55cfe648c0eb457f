/* SPDX-License-Identifier: MIT */
// The wrapper's unit states (VORNCSYSTEMD_STATE_* in vornsystemd.h) and their names: the wrapper
// reads the manager's words with it, and the tools print the names.
#pragma once

#include "vornsystemd.h"

namespace vorn {

struct UnitStateName {
    int state;
    const char* name;
};

// The manager's ActiveState words.
inline constexpr UnitStateName kActiveStates[] = {
    {VORNCSYSTEMD_STATE_INACTIVE, "inactive"},       {VORNCSYSTEMD_STATE_ACTIVE, "active"},
    {VORNCSYSTEMD_STATE_RELOADING, "reloading"},     {VORNCSYSTEMD_STATE_FAILED, "failed"},
    {VORNCSYSTEMD_STATE_ACTIVATING, "activating"},   {VORNCSYSTEMD_STATE_DEACTIVATING, "deactivating"},
    {VORNCSYSTEMD_STATE_MAINTENANCE, "maintenance"}, {VORNCSYSTEMD_STATE_REFRESHING, "refreshing"},
};

// The name of any state the wrapper gives: the manager's word, or the wrapper's own for a unit
// without a file, a manager that did not answer and a word it does not know.
constexpr const char* UnitStateText(int state) noexcept {
    for (const UnitStateName& known : kActiveStates) {
        if (known.state == state) return known.name;
    }
    switch (state) {
    case VORNCSYSTEMD_STATE_NOT_FOUND: return "not-found";
    case VORNCSYSTEMD_STATE_NO_ANSWER: return "no-answer";
    default: return "unknown";
    }
}

}  // namespace vorn
