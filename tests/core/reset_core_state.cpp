/*
 * Gives the chat core's globals their start values one by one, so a global added to the core needs
 * its own line here.
 */
#include "tests/core/reset_core_state.h"

#include <cstdlib>

#include "core/chat_model.h"
#include "core/core_state.h"

void ResetCoreState() {
    programRole = nullptr;

    directPlay = nullptr;
    connectionBlock.reset();
    connectionData = nullptr;
    // free accepts null, so a test that received nothing needs no check.
    std::free(receiveBuffer);
    receiveBuffer = nullptr;
    receiveBufferSize = 0;
    pendingMessageCount = 0;

    FreeRoster();

    channelNames = {};
    channelNameRecords = {};
    channelIds = {};
    channelCount = 0;
    currentChannel = 0;

    chatLineCount = 0;
    enumIndex = 0;
    listedUserCount = 0;
    textBuffer = {};
    messageText = {};
    chatRecord = {};
    globalMessage = false;

    programInstance = nullptr;
    windowClass = {};
    mainWindow = nullptr;
    loopMessage = {};
}
