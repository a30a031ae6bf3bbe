// The definitions of the chat core's state, each at its start value.
#include "core/core_state.h"

#include "core/chat_model.h"
#include "core/program_role.h"

const ProgramRole* programRole = nullptr;

IDirectPlay4A* directPlay = nullptr;
void* connectionData = nullptr;
std::unique_ptr<std::byte[]> connectionBlock;
void* receiveBuffer = nullptr;
DWORD receiveBufferSize = 0;
DWORD pendingMessageCount = 0;

// PlayerNode must be a complete type here, hence chat_model.h: destroying this pointer deletes the
// head node.
std::unique_ptr<PlayerNode> localPlayer;

std::array<TextField, parlix::kMaxChannels> channelNames{};
std::array<DPNAME, parlix::kMaxChannels> channelNameRecords{};
std::array<DPID, parlix::kMaxChannels> channelIds{};
int channelCount = 0;
int currentChannel = 0;

// Climbs to 27 and stays there: from then on AppendChatLine deletes row 0 before adding a line.
int chatLineCount = 0;
// AddChannelEntry copies it to channelCount and AddUserEntry to listedUserCount, so a stale start
// would inflate either.
int enumIndex = 0;
int listedUserCount = 0;
TextField textBuffer{};
TextField messageText{};
DPCHAT chatRecord{};
bool globalMessage = false;

HINSTANCE programInstance = nullptr;
WNDCLASSA windowClass{};
HWND mainWindow = nullptr;
MSG loopMessage{};
