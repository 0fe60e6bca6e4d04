#pragma once
// The codes of the redirector's own links (link_protocol.md); they share
// nothing with the local IPC commands of the other programs.
#include <cstddef>
#include <cstdint>

#include "vorn/ipc.h"

constexpr std::uint32_t TUNNELRUN_CMD_EXIT = 4102;
constexpr std::uint32_t TUNNELRUN_CMD_LOGIN = 4105;
constexpr std::uint32_t TUNNELRUN_CMD_IPC_RELAY = 4106;
constexpr std::uint32_t TUNNELRUN_CMD_CREATE_CONNECTION = 4107;
constexpr std::uint32_t TUNNELRUN_CMD_MASTER_LOGIN = 4108;
// Not a message: the code a raw link delivers its bytes under.
constexpr std::uint32_t TUNNELRUN_CMD_RAW_DATA = kIpcRawDataCode;

// The pass phrase field of the two logins.
constexpr std::size_t kPassPhraseFieldSize = 128;
