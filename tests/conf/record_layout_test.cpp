// SPDX-License-Identifier: MIT
// The settings record is part of the ABI: C callers lay it out from the header alone, so its
// layout must be exactly a 32-bit port and three 1024-byte strings, with no padding.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vornssh.h"

static_assert(std::is_standard_layout_v<SSH_CONF> && std::is_trivially_copyable_v<SSH_CONF>);
static_assert(std::is_same_v<decltype(SSH_CONF::port), int32_t>);
static_assert(sizeof(SSH_CONF::ciphers) == 1024 && sizeof(SSH_CONF::kexAlgorithms) == 1024 &&
              sizeof(SSH_CONF::macs) == 1024);
static_assert(offsetof(SSH_CONF, port) == 0);
static_assert(offsetof(SSH_CONF, ciphers) == 4);
static_assert(offsetof(SSH_CONF, kexAlgorithms) == 4 + 1024);
static_assert(offsetof(SSH_CONF, macs) == 4 + 2 * 1024);
static_assert(sizeof(SSH_CONF) == 3076);
static_assert(alignof(SSH_CONF) == 4);
